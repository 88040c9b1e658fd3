// The configuration routing and form browser of our U-Boot platform image: Platform/Hii's, in protocol
// tables of this image.
#include "Platform/Qemu/Services/HiiRouting.h"

#include "Platform/Hii/Browser.h"
#include "Platform/Hii/ConfigRouting.h"

namespace {

constinit EFI_HII_CONFIG_ROUTING_PROTOCOL mRouting = {RoutingExtractConfig,  RoutingExportConfig,
                                                      RoutingRouteConfig,    RoutingBlockToConfig,
                                                      RoutingConfigToBlock,  RoutingGetAltConfig};
constinit EFI_FORM_BROWSER2_PROTOCOL mBrowser = {BrowserSendForm, BrowserBrowserCallback};

}  // namespace

void HiiRoutingStart(EFI_SYSTEM_TABLE* systemTable) {
  RoutingStart(systemTable != nullptr ? systemTable->BootServices : nullptr);
  BrowserStart(systemTable);
}

EFI_HII_CONFIG_ROUTING_PROTOCOL* HiiRoutingProtocol() { return &mRouting; }
EFI_FORM_BROWSER2_PROTOCOL* FormBrowserProtocol() { return &mBrowser; }

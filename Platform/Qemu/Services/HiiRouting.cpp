// The configuration-routing protocol of our U-Boot platform image: every slot filled, every operation
// EFI_UNSUPPORTED (the platform gap that Platform/Qemu/README.md records).
#include "Platform/Qemu/Services/HiiRouting.h"

namespace {

// Answers configuration-routing calls without doing any routing: the functions set the output
// pointers they were given and return EFI_UNSUPPORTED, and one static table publishes them.
// Outputs that would carry an allocated string become null, so a caller that frees or reads them
// after the failure meets no stale pointer. Output pointers may themselves be null. No state is
// kept between calls.
EFI_STATUS EFIAPI ExtractConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL*, const EFI_STRING, EFI_STRING* Progress,
                                EFI_STRING* Results) {
  if (Progress != nullptr) *Progress = nullptr;
  if (Results != nullptr) *Results = nullptr;
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI ExportConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL*, EFI_STRING* Results) {
  if (Results != nullptr) *Results = nullptr;
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI RouteConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL*, const EFI_STRING Configuration,
                              EFI_STRING* Progress) {
  // Progress at the start of the input says that none of the string was processed; BlockToConfig
  // and ConfigToBlock answer the same way.
  if (Progress != nullptr) *Progress = Configuration;
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI BlockToConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL*, const EFI_STRING ConfigRequest, const UINT8*,
                                const UINTN, EFI_STRING* Config, EFI_STRING* Progress) {
  if (Config != nullptr) *Config = nullptr;
  if (Progress != nullptr) *Progress = ConfigRequest;
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI ConfigToBlock(const EFI_HII_CONFIG_ROUTING_PROTOCOL*, const EFI_STRING ConfigResp, UINT8*, UINTN*,
                                EFI_STRING* Progress) {
  if (Progress != nullptr) *Progress = ConfigResp;
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI GetAltConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL*, const EFI_STRING, const EFI_GUID*,
                               const EFI_STRING, const EFI_DEVICE_PATH_PROTOCOL*, const UINT16*,
                               EFI_STRING* AltCfgResp) {
  if (AltCfgResp != nullptr) *AltCfgResp = nullptr;
  return EFI_UNSUPPORTED;
}

// The initializer is positional, so the functions must stay in the member order of the protocol
// structure.
constinit EFI_HII_CONFIG_ROUTING_PROTOCOL mRouting = {ExtractConfig, ExportConfig,  RouteConfig,
                                                      BlockToConfig, ConfigToBlock, GetAltConfig};

}  // namespace

// Installing and uninstalling must pass the same interface pointer, which holds because this is
// the address of one static object.
EFI_HII_CONFIG_ROUTING_PROTOCOL* HiiRoutingProtocol() { return &mRouting; }

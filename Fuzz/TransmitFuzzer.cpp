// Fuzzes a configured child's Transmit with transmit data built from the input: destinations, override data,
// option lists, fragment tables whose lengths may not add up, and raw-data headers. Nothing may crash;
// a refused token is never signalled and the caller's fragment table reads as before; every accepted token
// completes exactly once (frames leave, wait for ARP, or are cancelled at the end); nothing is left behind.
//
// Input: a configuration byte (bit 0 raw data, bit 1 don't fragment, bit 2 a transmit time-out), then
// transmissions until the input ends, each:
//   a destination (see InputReader::Address), a flags byte (bit 0 override data, bit 1 options, bit 2 a total
//   that differs from the fragments' sum), override fields when asked (source, gateway, protocol, type of
//   service, time to live, don't fragment), an options length byte and its bytes, a fragment count byte
//   (1..8, or 0 with bit 3 of the flags) and a 16-bit length per fragment, the first fragment's bytes taken
//   from the input (a raw-data header), the rest a pattern.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "Fuzz/ChildService.h"

namespace {

constexpr size_t MaximumTransmissions = 24;
constexpr UINT32 MaximumPiece = 9000;

struct TRANSMISSION {
  EFI_IP4_COMPLETION_TOKEN Token = {};
  std::vector<UINT8> Storage;
  std::vector<UINT8> Table;  // EFI_IP4_TRANSMIT_DATA and its fragment entries
  std::vector<UINT8> Options;
  EFI_IP4_OVERRIDE_DATA Override = {};
  int Signalled = 0;
  EFI_IP4_TRANSMIT_DATA* Data() { return reinterpret_cast<EFI_IP4_TRANSMIT_DATA*>(Table.data()); }
};

VOID EFIAPI OnTransmitted(EFI_EVENT, VOID* context) { ++static_cast<TRANSMISSION*>(context)->Signalled; }

void Build(fuzz::InputReader& input, TRANSMISSION* transmission) {
  UINT32 destination = input.Address();
  UINT8 flags = input.Byte();
  if ((flags & 0x01) != 0) {
    transmission->Override.SourceAddress = fuzz::NetworkAddress(input.Address());
    transmission->Override.GatewayAddress = fuzz::NetworkAddress(input.Address());
    transmission->Override.Protocol = input.Byte();
    transmission->Override.TypeOfService = input.Byte();
    transmission->Override.TimeToLive = input.Byte();
    transmission->Override.DoNotFragment = input.Byte() & 1;
  }
  UINT32 optionsLength = (flags & 0x02) != 0 ? input.Byte() % 48 : 0;
  for (UINT32 i = 0; i < optionsLength; ++i) transmission->Options.push_back(input.Byte());
  UINT32 count = (input.Byte() % 8) + 1;
  if ((flags & 0x08) != 0) count = 0;
  std::vector<UINT32> lengths;
  UINT32 total = 0;
  for (UINT32 i = 0; i < count; ++i) {
    lengths.push_back(input.Word() % MaximumPiece);
    total += lengths.back();
  }
  transmission->Storage.resize(total);
  for (UINT32 i = 0; i < total; ++i) transmission->Storage[i] = static_cast<UINT8>(i < 64 ? input.Byte() : i);
  transmission->Table.assign(sizeof(EFI_IP4_TRANSMIT_DATA) + count * sizeof(EFI_IP4_FRAGMENT_DATA), 0);
  EFI_IP4_TRANSMIT_DATA* data = transmission->Data();
  data->DestinationAddress = fuzz::NetworkAddress(destination);
  data->OverrideData = (flags & 0x01) != 0 ? &transmission->Override : nullptr;
  data->OptionsLength = optionsLength;
  data->OptionsBuffer = (flags & 0x10) != 0 || transmission->Options.empty() ? nullptr : transmission->Options.data();
  data->TotalDataLength = (flags & 0x04) != 0 ? input.Long() % 70000 : total;
  data->FragmentCount = count;
  UINT32 offset = 0;
  for (UINT32 i = 0; i < count; ++i) {
    data->FragmentTable[i].FragmentLength = lengths[i];
    data->FragmentTable[i].FragmentBuffer = lengths[i] != 0 ? transmission->Storage.data() + offset : nullptr;
    offset += lengths[i];
  }
  transmission->Token.Packet.TxData = data;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  fuzz::ChildService& service = fuzz::ChildService::Get();
  fuzz::InputReader input(bytes, size);
  service.Begin();
  EFI_IP4_PROTOCOL* ip4 = service.Ip4();
  UINT8 setting = input.Byte();
  EFI_IP4_CONFIG_DATA config = velinet_test::ChildConfig(17);
  config.RawData = setting & 1;
  config.DoNotFragment = (setting & 2) != 0;
  config.TransmitTimeout = (setting & 4) != 0 ? 1500000 : 0;
  fuzz::ChildService::Check(ip4->Configure(ip4, &config) == EFI_SUCCESS, "the child was not configured");

  std::deque<TRANSMISSION> transmissions;
  std::vector<TRANSMISSION*> accepted;
  while (!input.Done() && transmissions.size() < MaximumTransmissions) {
    TRANSMISSION& transmission = transmissions.emplace_back();
    Build(input, &transmission);
    fuzz::ChildService::Check(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnTransmitted, &transmission,
                                               &transmission.Token.Event) == EFI_SUCCESS,
                              "no event");
    std::vector<UINT8> tableBefore = transmission.Table;
    EFI_STATUS status = ip4->Transmit(ip4, &transmission.Token);
    fuzz::ChildService::Check(transmission.Table == tableBefore, "Transmit changed the caller's fragment table");
    if (!EFI_ERROR(status)) {
      accepted.push_back(&transmission);
    } else {
      fuzz::ChildService::Check(transmission.Signalled == 0, "a refused token was signalled");
    }
    service.Poll(1);
  }
  // Frames leave or wait for ARP; what waits for an address nobody has is cancelled by the reset.
  service.Poll(5);
  fuzz::ChildService::Check(ip4->Configure(ip4, nullptr) == EFI_SUCCESS, "the child did not reset");
  service.Poll(2);
  for (TRANSMISSION* transmission : accepted) {
    fuzz::ChildService::Check(transmission->Signalled == 1, "an accepted token did not complete exactly once");
  }
  for (TRANSMISSION& transmission : transmissions) gBS->CloseEvent(transmission.Token.Event);
  service.End();
  return 0;
}

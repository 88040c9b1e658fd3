// The fixture of Velinet's address-configuration tests: a connected service with its Config2 protocol at hand,
// helpers that set and read the data items in network order, the stored variable's bytes, and a scripted
// DHCP4 service binding (ScriptedDhcp4) whose children end an acquisition when the test says so, with the
// lease the test chose.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "Support/Unaligned.h"
#include "Tests/Velinet/Addresses.h"
#include "Tests/Velinet/ChildSetup.h"
#include "Tests/Velinet/VelinetFixture.h"
#include "Uefi/Dhcp4.h"
#include "Uefi/Ip4Config2.h"
#include "Velinet/AddressPolicy.h"
#include "Velinet/Config2.h"
#include "Velinet/ConfigStore.h"
#include "Velinet/Link.h"
#include "Velinet/Route.h"

namespace velinet_test {

// The values go through an integer swap and an unaligned write because an item's address may lie
// at any byte offset; HostOf is the way back.
inline EFI_IPv4_ADDRESS Net(UINT32 hostOrder) {
  EFI_IPv4_ADDRESS address;
  WriteUnaligned32(&address, SwapBytes32(hostOrder));
  return address;
}

inline UINT32 HostOf(const EFI_IPv4_ADDRESS& address) { return SwapBytes32(ReadUnaligned32(&address)); }

// A list of dotted addresses as an item's bytes (network order).
inline std::vector<UINT8> Addresses(std::initializer_list<const char*> texts) {
  std::vector<UINT8> bytes;
  for (const char* text : texts) {
    EFI_IPv4_ADDRESS address = Net(Ip(text));
    bytes.insert(bytes.end(), address.Addr, address.Addr + 4);
  }
  return bytes;
}

// Manual addresses, each "address", "mask".
inline std::vector<UINT8> Manual(std::initializer_list<std::pair<const char*, const char*>> entries) {
  std::vector<UINT8> bytes;
  for (const auto& [address, mask] : entries) {
    std::vector<UINT8> both = Addresses({address, mask});
    bytes.insert(bytes.end(), both.begin(), both.end());
  }
  return bytes;
}

// One DHCP4 child of the scripted service.
struct SCRIPTED_DHCP4_CHILD {
  EFI_DHCP4_PROTOCOL Protocol;  // first: the child is found from its protocol
  EFI_HANDLE Handle = nullptr;
  // Configure moves a stopped child to Dhcp4Init and Start to Dhcp4Selecting; Complete ends in
  // Dhcp4Bound or back in Dhcp4Init. A null configuration returns it to Dhcp4Stopped from any
  // state.
  EFI_DHCP4_STATE State = Dhcp4Stopped;
  // Set by a successful Start and cleared by Complete or Stop, so null means that no acquisition
  // is running. The event belongs to the caller of Start and is not closed here.
  EFI_EVENT Completion = nullptr;
  std::vector<UINT8> ConfiguredOptions;  // the option bytes Configure was given, back to back
  // Counts accepted configurations, not refused ones; Starts, in contrast, also counts the calls
  // that StartStatus refuses.
  int Configures = 0;
  int Unconfigures = 0;
  int Starts = 0;
  int Stops = 0;
  // The mode data's ReplyPacket points into this buffer, so it is good just as long as the child
  // lives and is not bound anew.
  std::vector<UINT8> Reply;  // an EFI_DHCP4_PACKET
};

// The lease a child reports when it is bound (host order), and the options of its reply.
struct SCRIPTED_LEASE {
  // Address goes into the reply packet and the mode data, Mask and Router into the mode data
  // alone. A test that wants them in the reply as well must put them into Options.
  UINT32 Address = 0;
  UINT32 Mask = 0;
  UINT32 Router = 0;
  std::vector<UINT8> Options;  // code, length, data ... (without the end option)
};

// A DHCP4 service binding on a controller whose children do what the test scripts.
class ScriptedDhcp4 {
 public:
  explicit ScriptedDhcp4(EFI_HANDLE controller) : controller_(controller) {
    binding_.CreateChild = CreateChild;
    binding_.DestroyChild = DestroyChild;
  }
  ~ScriptedDhcp4() { Uninstall(); }

  // mCurrent is set first, since the static callbacks reach this object through it and installing
  // a protocol can already set a waiting driver to work.
  void Install() {
    mCurrent = this;
    EXPECT_EQ(gBS->InstallProtocolInterface(&controller_, const_cast<EFI_GUID*>(&gEfiDhcp4ServiceBindingProtocolGuid),
                                            EFI_NATIVE_INTERFACE, &binding_),
              EFI_SUCCESS);
    installed_ = true;
  }
  // May be called by the test and again by the destructor; the second call does nothing. mCurrent
  // is cleared only when it still names this object, so another instance installed since then
  // keeps working.
  void Uninstall() {
    if (!installed_) return;
    installed_ = false;
    (void)gBS->UninstallProtocolInterface(controller_, const_cast<EFI_GUID*>(&gEfiDhcp4ServiceBindingProtocolGuid),
                                          &binding_);
    if (mCurrent == this) mCurrent = nullptr;
  }

  // The outcome of the next children's operations.
  EFI_STATUS CreateStatus = EFI_SUCCESS;
  // Read at the time of the call, so a change also reaches children that exist already. A null
  // configuration succeeds regardless.
  EFI_STATUS ConfigureStatus = EFI_SUCCESS;
  EFI_STATUS StartStatus = EFI_SUCCESS;
  bool BoundAtCreation = false;  // children start out bound with Lease
  // Bind copies the address and options into the reply, while GetModeData reads address, mask and
  // router from here at each call. A change after binding therefore shows in the mode data but not
  // in the reply.
  SCRIPTED_LEASE Lease;

  int Created = 0;
  int Destroyed = 0;
  // The newest child, or null when there is none. The pointer ends with that child's DestroyChild.
  SCRIPTED_DHCP4_CHILD* Child() { return children_.empty() ? nullptr : children_.back().get(); }
  size_t LiveChildren() const { return children_.size(); }

  // Ends the acquisition of the newest child: bound with Lease, or failed.
  void Complete(bool bound) {
    // Complete needs a Start before it: without a waiting completion event the ASSERT ends the
    // call. The state is changed before the signal, so whoever is notified finds the outcome in
    // the mode data.
    SCRIPTED_DHCP4_CHILD* child = Child();
    ASSERT_NE(child, nullptr);
    ASSERT_NE(child->Completion, nullptr);
    if (bound) Bind(child);
    else child->State = Dhcp4Init;
    // Taken out and cleared before the signal, because the notification may start the child again,
    // which stores a new event, or destroy it. Clearing afterwards would lose the new event or
    // write to a record that is gone.
    EFI_EVENT event = child->Completion;
    child->Completion = nullptr;
    gBS->SignalEvent(event);
  }

 private:
  static SCRIPTED_DHCP4_CHILD* Of(EFI_DHCP4_PROTOCOL* This) { return reinterpret_cast<SCRIPTED_DHCP4_CHILD*>(This); }

  void Bind(SCRIPTED_DHCP4_CHILD* child) {
    child->State = Dhcp4Bound;
    std::vector<UINT8> options = Lease.Options;
    // The end option, which lets Parse stop. It is added here so that the tests' lists can leave
    // it out.
    options.push_back(255);
    // 8 bytes for Size and Length, 236 for the fixed DHCP header and 4 for the magic number come
    // before the options. With an empty option list only the end option follows: the buffer and
    // Size are 249, Length is 241.
    child->Reply.assign(8 + 240 + options.size(), 0);
    auto* packet = reinterpret_cast<EFI_DHCP4_PACKET*>(child->Reply.data());
    packet->Size = static_cast<UINT32>(child->Reply.size());
    packet->Length = static_cast<UINT32>(240 + options.size());
    // 2 marks a reply from a server in the DHCP header.
    packet->Dhcp4.Header.OpCode = 2;
    packet->Dhcp4.Header.YourAddr = Net(Lease.Address);
    // The DHCP magic cookie, which must stand in network order as 99, 130, 83, 99 for the options
    // to be recognised.
    WriteUnaligned32(&packet->Dhcp4.Magik, SwapBytes32(0x63825363));
    std::copy(options.begin(), options.end(), child->Reply.begin() + 8 + 240);
  }

  static EFI_STATUS EFIAPI GetModeData(EFI_DHCP4_PROTOCOL* This, EFI_DHCP4_MODE_DATA* mode) {
    SCRIPTED_DHCP4_CHILD* child = Of(This);
    *mode = {};
    mode->State = child->State;
    mode->ConfigData.DiscoverTryCount = 4;
    // Outside Dhcp4Bound the addresses stay zero and the reply pointer null, as no lease is held.
    if (child->State == Dhcp4Bound) {
      mode->ClientAddress = Net(mCurrent->Lease.Address);
      mode->SubnetMask = Net(mCurrent->Lease.Mask);
      mode->RouterAddress = Net(mCurrent->Lease.Router);
      mode->ReplyPacket = reinterpret_cast<EFI_DHCP4_PACKET*>(child->Reply.data());
    }
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Configure(EFI_DHCP4_PROTOCOL* This, EFI_DHCP4_CONFIG_DATA* config) {
    SCRIPTED_DHCP4_CHILD* child = Of(This);
    // Handled before ConfigureStatus is looked at, so cleaning up works even while the test makes
    // configurations fail.
    if (config == nullptr) {
      ++child->Unconfigures;
      child->State = Dhcp4Stopped;
      return EFI_SUCCESS;
    }
    if (EFI_ERROR(mCurrent->ConfigureStatus)) return mCurrent->ConfigureStatus;
    ++child->Configures;
    child->ConfiguredOptions.clear();
    for (UINT32 i = 0; i < config->OptionCount; ++i) {
      const EFI_DHCP4_PACKET_OPTION* option = config->OptionList[i];
      const auto* bytes = reinterpret_cast<const UINT8*>(option);
      // An option's Length counts its data alone; the 2 covers the code and length bytes. An
      // option with three data bytes is recorded as five.
      child->ConfiguredOptions.insert(child->ConfiguredOptions.end(), bytes, bytes + 2 + option->Length);
    }
    child->State = Dhcp4Init;
    return EFI_SUCCESS;
  }
  // Returns at once and leaves the acquisition open until the test calls Complete. A refused Start
  // is counted but changes neither the state nor the event.
  static EFI_STATUS EFIAPI Start(EFI_DHCP4_PROTOCOL* This, EFI_EVENT completion) {
    SCRIPTED_DHCP4_CHILD* child = Of(This);
    ++child->Starts;
    if (EFI_ERROR(mCurrent->StartStatus)) return mCurrent->StartStatus;
    child->State = Dhcp4Selecting;
    child->Completion = completion;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Stop(EFI_DHCP4_PROTOCOL* This) {
    SCRIPTED_DHCP4_CHILD* child = Of(This);
    ++child->Stops;
    // Forgets the event without signalling it, so a Complete after this fails its ASSERT. A child
    // that is already bound stays bound.
    child->Completion = nullptr;
    if (child->State != Dhcp4Bound) child->State = Dhcp4Stopped;
    return EFI_SUCCESS;
  }
  // Meant to be called twice: with a null list it reports the number of options and
  // EFI_BUFFER_TOO_SMALL, even for zero options, and with a list large enough it fills in pointers
  // into the packet itself. Those are good as long as the packet is.
  static EFI_STATUS EFIAPI Parse(EFI_DHCP4_PROTOCOL*, EFI_DHCP4_PACKET* packet, UINT32* count,
                                 EFI_DHCP4_PACKET_OPTION** list) {
    UINT8* options = packet->Dhcp4.Option;
    UINT32 length = packet->Length - 240;
    UINT32 found = 0;
    for (UINT32 at = 0; at < length && options[at] != 255;) {
      // A pad option is a single byte with no length, so it must be stepped over on its own.
      if (options[at] == 0) {
        ++at;
        continue;
      }
      if (list != nullptr && found < *count) list[found] = reinterpret_cast<EFI_DHCP4_PACKET_OPTION*>(options + at);
      ++found;
      // Skips code, length and data together, so a 255 inside the data is not taken for the end.
      // For 1 4 255 255 255 0 255 the walk goes from 0 to 6 and stops there with one option found.
      at += 2 + options[at + 1];
    }
    // Compared before *count is overwritten, since until then it holds the room the caller has.
    bool small = list == nullptr || found > *count;
    *count = found;
    return small ? EFI_BUFFER_TOO_SMALL : EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Unsupported() { return EFI_UNSUPPORTED; }

  static EFI_STATUS EFIAPI CreateChild(EFI_SERVICE_BINDING_PROTOCOL*, EFI_HANDLE* handle) {
    ScriptedDhcp4* self = mCurrent;
    if (EFI_ERROR(self->CreateStatus)) return self->CreateStatus;
    auto child = std::make_unique<SCRIPTED_DHCP4_CHILD>();
    child->Protocol = {GetModeData,
                       Configure,
                       Start,
                       reinterpret_cast<EFI_DHCP4_RENEW_REBIND>(Unsupported),
                       reinterpret_cast<EFI_DHCP4_RELEASE>(Unsupported),
                       Stop,
                       reinterpret_cast<EFI_DHCP4_BUILD>(Unsupported),
                       reinterpret_cast<EFI_DHCP4_TRANSMIT_RECEIVE>(Unsupported),
                       Parse};
    // Bound before the protocol is installed, so nobody can find this child in an earlier state.
    if (self->BoundAtCreation) self->Bind(child.get());
    EFI_STATUS status = gBS->InstallProtocolInterface(handle, const_cast<EFI_GUID*>(&gEfiDhcp4ProtocolGuid),
                                                      EFI_NATIVE_INTERFACE, &child->Protocol);
    // The child was not stored yet, so it is freed on return and Created does not count it.
    if (EFI_ERROR(status)) return status;
    child->Handle = *handle;
    ++self->Created;
    self->children_.push_back(std::move(child));
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI DestroyChild(EFI_SERVICE_BINDING_PROTOCOL*, EFI_HANDLE handle) {
    ScriptedDhcp4* self = mCurrent;
    for (auto it = self->children_.begin(); it != self->children_.end(); ++it) {
      if ((*it)->Handle != handle) continue;
      EFI_STATUS status = gBS->UninstallProtocolInterface(handle, const_cast<EFI_GUID*>(&gEfiDhcp4ProtocolGuid),
                                                          &(*it)->Protocol);
      // A child whose protocol cannot be removed stays in the list, as its record is still in use
      // through that protocol.
      if (EFI_ERROR(status)) return status;
      ++self->Destroyed;
      self->children_.erase(it);
      return EFI_SUCCESS;
    }
    return EFI_NOT_FOUND;
  }

  // The callbacks are plain functions that receive no pointer to this object, so they find it
  // here. This allows one active instance at a time, the last one installed.
  static inline ScriptedDhcp4* mCurrent = nullptr;
  EFI_HANDLE controller_;
  EFI_SERVICE_BINDING_PROTOCOL binding_ = {};
  bool installed_ = false;
  // Held by pointer, because the installed protocols lie inside the records and must not move when
  // the vector grows or closes up.
  std::vector<std::unique_ptr<SCRIPTED_DHCP4_CHILD>> children_;
};

// Velinet connected on the fixture's controller, with Config2 helpers.
class Config2Test : public VelinetTest {
 protected:
  void SetUp() override {
    VelinetTest::SetUp();
    // A fatal failure in the base SetUp returns from that function alone; without this check the
    // body would go on with a fixture that is not set up.
    if (HasFatalFailure()) return;
    service_ = ConnectedService();
  }

  IPV4_SERVICE_CONTEXT* Service() { return service_; }
  EFI_IP4_CONFIG2_PROTOCOL* Config2() { return &service_->Config2.Config2Protocol; }

  EFI_STATUS Set(EFI_IP4_CONFIG2_DATA_TYPE type, std::vector<UINT8> bytes) {
    // The pointer is null for an empty vector, so that size 0 comes with no data instead of
    // whatever data() returns then.
    return Config2()->SetData(Config2(), type, bytes.size(), bytes.empty() ? nullptr : bytes.data());
  }
  EFI_STATUS SetPolicy(EFI_IP4_CONFIG2_POLICY policy) {
    return Config2()->SetData(Config2(), Ip4Config2DataTypePolicy, sizeof(policy), &policy);
  }
  // The item's bytes; empty with the status in *status when GetData fails.
  std::vector<UINT8> Get(EFI_IP4_CONFIG2_DATA_TYPE type, EFI_STATUS* status = nullptr) {
    UINTN size = 0;
    // Asks for the size first with a null buffer; EFI_BUFFER_TOO_SMALL is the expected answer, and
    // the second call fetches the bytes. Another error goes to *status with an empty result.
    EFI_STATUS result = Config2()->GetData(Config2(), type, &size, nullptr);
    std::vector<UINT8> bytes(size);
    if (result == EFI_BUFFER_TOO_SMALL) result = Config2()->GetData(Config2(), type, &size, bytes.data());
    if (status != nullptr) *status = result;
    if (EFI_ERROR(result)) bytes.clear();
    return bytes;
  }
  EFI_STATUS GetStatus(EFI_IP4_CONFIG2_DATA_TYPE type) {
    EFI_STATUS status;
    (void)Get(type, &status);
    return status;
  }

  // A static station: the policy static, the address on the primary link.
  void MakeStatic(const char* address = "192.168.1.10", const char* mask = "255.255.255.0") {
    // The policy comes first, because manual addresses cannot be set under the DHCP policy.
    ASSERT_EQ(SetPolicy(Ip4Config2PolicyStatic), EFI_SUCCESS);
    ASSERT_EQ(Set(Ip4Config2DataTypeManualAddress, Manual({{address, mask}})), EFI_SUCCESS);
  }

  // The stored variable of the service's controller; empty when there is none.
  std::vector<UINT8> Variable(UINT32* attributes = nullptr) { return VariableOf(service_->MacString, attributes); }
  std::vector<UINT8> VariableOf(const CHAR16* name, UINT32* attributes = nullptr) {
    UINTN size = 0;
    UINT32 attrs = 0;
    auto* guid = const_cast<EFI_GUID*>(&gEfiIp4Config2ProtocolGuid);
    EFI_STATUS status = RuntimeServices()->GetVariable(const_cast<CHAR16*>(name), guid, &attrs, &size, nullptr);
    // With size 0 an existing variable answers EFI_BUFFER_TOO_SMALL, and other answers count as no
    // variable. In that case *attributes is left untouched.
    if (status != EFI_BUFFER_TOO_SMALL) return {};
    std::vector<UINT8> bytes(size);
    EXPECT_EQ(RuntimeServices()->GetVariable(const_cast<CHAR16*>(name), guid, &attrs, &size, bytes.data()),
              EFI_SUCCESS);
    if (attributes != nullptr) *attributes = attrs;
    return bytes;
  }
  // The default 3 is non-volatile plus boot service access. An empty vector deletes the variable,
  // as SetVariable does for size 0.
  EFI_STATUS PutVariable(const CHAR16* name, const std::vector<UINT8>& bytes, UINT32 attributes = 3) {
    return RuntimeServices()->SetVariable(const_cast<CHAR16*>(name), const_cast<EFI_GUID*>(&gEfiIp4Config2ProtocolGuid),
                                          attributes, bytes.size(), const_cast<UINT8*>(bytes.data()));
  }

  // The primary route table's routes as "subnet/mask>gateway", longest prefix first (as the interface
  // information exports them).
  std::vector<std::string> Routes() {
    std::vector<UINT8> info = Get(Ip4Config2DataTypeInterfaceInfo);
    std::vector<std::string> routes;
    if (info.size() < sizeof(EFI_IP4_CONFIG2_INTERFACE_INFO)) return routes;
    const auto* head = reinterpret_cast<const EFI_IP4_CONFIG2_INTERFACE_INFO*>(info.data());
    const auto* table = reinterpret_cast<const EFI_IP4_ROUTE_TABLE*>(info.data() + sizeof(*head));
    for (UINT32 i = 0; i < head->RouteTableSize; ++i) {
      routes.push_back(Text(HostOf(table[i].SubnetAddress)) + "/" + Text(HostOf(table[i].SubnetMask)) + ">" +
                       Text(HostOf(table[i].GatewayAddress)));
    }
    return routes;
  }

  // What the primary link carries, "address/mask", or "none".
  std::string LinkAddress() {
    IPV4_LINK* link = service_->PrimaryLink;
    // A link that exists but has no address in force counts as "none" too, so its leftover address
    // values are not reported.
    if (link == nullptr || !link->Configured) return "none";
    return Text(link->StationIp) + "/" + Text(link->StationMask);
  }

  IPV4_SERVICE_CONTEXT* service_ = nullptr;
};

// Records the order in which the items' events are signalled.
struct NOTIFY_RECORDER {
  std::vector<int> Order;
  // An event has one context pointer, so each item gets a slot that carries both the recorder and
  // the item's type.
  struct SLOT {
    NOTIFY_RECORDER* Recorder;
    int Type;
  } Slots[Config2ItemCount];
  EFI_EVENT Events[Config2ItemCount] = {};

  static VOID EFIAPI Record(EFI_EVENT, VOID* context) {
    auto* slot = static_cast<SLOT*>(context);
    slot->Recorder->Order.push_back(slot->Type);
  }
  // The events' contexts point into Slots, so the recorder must not be copied or moved once this
  // has run. Each slot is filled before its event exists, so a signal cannot find it unset.
  void Register(EFI_IP4_CONFIG2_PROTOCOL* config2) {
    for (int type = 0; type < static_cast<int>(Config2ItemCount); ++type) {
      Slots[type] = {this, type};
      ASSERT_EQ(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Record, &Slots[type], &Events[type]), EFI_SUCCESS);
      ASSERT_EQ(config2->RegisterDataNotify(config2, static_cast<EFI_IP4_CONFIG2_DATA_TYPE>(type), Events[type]),
                EFI_SUCCESS);
    }
  }
  void Close() {
    for (EFI_EVENT& event : Events) {
      if (event != nullptr) gBS->CloseEvent(event);
      // Set to null so that the destructor can call Close again after the test has done so.
      event = nullptr;
    }
  }
  ~NOTIFY_RECORDER() { Close(); }
};

}  // namespace velinet_test

// The host's simulated MMIO: PL011 models at the debug-port addresses and a generic register file for any
// other address, with an observer that sees every write.
#include "Arch/Mmio.h"

#include "Arch/Host/Machine.h"

namespace arch_host {

HOOK_STATE gHooks = {};

}  // namespace arch_host

namespace {

using arch_host::gHooks;

constexpr UINTN Pl011PageSize = 0x1000;
constexpr UINTN Pl011DataRegister = 0x00;
constexpr UINTN Pl011FlagRegister = 0x18;
constexpr UINTN Pl011PeriphId2Register = 0xFE8;
constexpr UINT32 Pl011FlagTxFull = 0x20;
constexpr UINT32 Pl011FlagRxEmpty = 0x10;
constexpr UINT32 Pl011FlagTxEmpty = 0x80;
constexpr UINT32 DefaultPeriphId2 = 0x34;
constexpr UINTN MaximumUarts = 4;
constexpr UINTN MaximumGenericRegisters = 256;
constexpr UINTN DefaultUartBases[] = {0x09000000, 0xF7113000};

struct PL011_MODEL {
  UINTN Base;
  bool Attached;
  UINTN BusyReadsLeft;
  // One word for each four bytes of the page, 1024 in all, so the flag register at 0x18 is word 6.
  // UartAt's range check keeps the index in bounds.
  UINT32 Registers[Pl011PageSize / 4];
};

struct GENERIC_REGISTER {
  UINTN Address;  // of the aligned 32-bit word
  UINT32 Value;
  bool Used;
};

constinit PL011_MODEL mUarts[MaximumUarts] = {};
constinit GENERIC_REGISTER mRegisters[MaximumGenericRegisters] = {};
// False until AttachDefaultUarts first runs. UartAt and the functions that change mUarts check it,
// so the models work without a prior reset.
constinit bool mUartsInitialised = false;
constinit bool mEcho = true;
constinit UINT32 mPeriphId2 = DefaultPeriphId2;
constinit UINTN mBusyReads = 0;

// Clears every slot, including those filled by ArchHostPl011Attach, then sets up the defaults. It
// copies mBusyReads into them, so that must be set beforehand.
void AttachDefaultUarts() {
  for (PL011_MODEL& uart : mUarts) uart = {};
  for (UINTN index = 0; index < sizeof(DefaultUartBases) / sizeof(DefaultUartBases[0]); ++index) {
    mUarts[index].Base = DefaultUartBases[index];
    mUarts[index].Attached = true;
    mUarts[index].BusyReadsLeft = mBusyReads;
  }
  mUartsInitialised = true;
}

PL011_MODEL* UartAt(UINTN address) {
  if (!mUartsInitialised) AttachDefaultUarts();
  for (PL011_MODEL& uart : mUarts) {
    // Testing the lower bound first keeps the unsigned subtraction from wrapping, and comparing
    // the difference avoids an end address that could overflow.
    if (uart.Attached && address >= uart.Base && address - uart.Base < Pl011PageSize) return &uart;
  }
  return nullptr;
}

GENERIC_REGISTER* GenericRegister(UINTN wordAddress, bool create) {
  for (GENERIC_REGISTER& reg : mRegisters) {
    if (reg.Used && reg.Address == wordAddress) return &reg;
  }
  // Reads pass create as false, so looking at an address never written takes no slot.
  if (!create) return nullptr;
  for (GENERIC_REGISTER& reg : mRegisters) {
    if (!reg.Used) {
      reg = {wordAddress, 0, true};
      return &reg;
    }
  }
  // The file is full: the oldest slot is reused (tests never touch this many registers).
  mRegisters[0] = {wordAddress, 0, true};
  return &mRegisters[0];
}

UINT32 ReadWord(UINTN wordAddress) {
  if (PL011_MODEL* uart = UartAt(wordAddress)) {
    UINTN offset = wordAddress - uart->Base;
    if (offset == Pl011FlagRegister) {
      UINT32 flags = Pl011FlagRxEmpty;
      // With mBusyReads at 2, two reads return 0x30, then the third returns 0x90 and reloads the
      // count. Byte reads of this register come through here too and use up the count.
      if (uart->BusyReadsLeft != 0) {
        --uart->BusyReadsLeft;
        return flags | Pl011FlagTxFull;
      }
      uart->BusyReadsLeft = mBusyReads;  // the next byte waits as long again
      return flags | Pl011FlagTxEmpty;
    }
    // This register and the flag register are answered from the model's state, so a value written
    // to them is stored but not read back.
    if (offset == Pl011PeriphId2Register) return mPeriphId2;
    return uart->Registers[offset / 4];
  }
  GENERIC_REGISTER* reg = GenericRegister(wordAddress, false);
  return reg == nullptr ? 0 : reg->Value;
}

void Transmit(UINT8 byte) {
  if (mEcho) (void)write(2, &byte, 1);
}

void WriteAccess(UINTN address, UINT32 value, UINTN width) {
  UINTN wordAddress = address & ~static_cast<UINTN>(3);
  UINTN shift = (address & 3) * 8;
  // For byte 0xAB at an address ending in 6, the word address ends in 4, shift is 16, mask is
  // 0x00FF0000 and lane is 0x00AB0000, so the other three bytes keep their values. A width other
  // than 4 is handled as one byte.
  UINT32 mask = width == 4 ? 0xFFFFFFFFu : (0xFFu << shift);
  UINT32 lane = width == 4 ? value : (value & 0xFF) << shift;
  if (PL011_MODEL* uart = UartAt(wordAddress)) {
    UINTN offset = wordAddress - uart->Base;
    UINT32& reg = uart->Registers[offset / 4];
    reg = (reg & ~mask) | lane;
    // A byte write at offsets 1 to 3 changes the same word but transmits nothing; a 32-bit write
    // sends only its low byte.
    if (offset == Pl011DataRegister && shift == 0) Transmit(static_cast<UINT8>(value));
  } else {
    GENERIC_REGISTER* reg = GenericRegister(wordAddress, true);
    reg->Value = (reg->Value & ~mask) | lane;
    ARCH_HOST_EVENT event = {};
    event.Kind = ArchEventMmioWrite;
    event.Target = address;
    event.Value = value;
    event.Arguments[0] = width;
    ArchHostRecordEvent(event);
  }
  // Runs after the update, so an observer that reads a generic register back finds the new value.
  if (gHooks.MmioObserver != nullptr) gHooks.MmioObserver(gHooks.MmioContext, address, value, width);
}

}  // namespace

namespace arch_host {

void ResetMmio() {
  mEcho = true;
  mPeriphId2 = DefaultPeriphId2;
  mBusyReads = 0;
  for (GENERIC_REGISTER& reg : mRegisters) reg = {};
  // Must follow the clearing of mBusyReads, or the models would start with the old count.
  AttachDefaultUarts();
  gHooks.MmioObserver = nullptr;
  gHooks.MmioContext = nullptr;
}

}  // namespace arch_host

UINT8 MmioRead8(UINTN address) {
  UINT32 word = ReadWord(address & ~static_cast<UINTN>(3));
  return static_cast<UINT8>(word >> ((address & 3) * 8));
}

UINT8 MmioWrite8(UINTN address, UINT8 value) {
  WriteAccess(address, value, 1);
  return value;
}

UINT32 MmioRead32(UINTN address) { return ReadWord(address & ~static_cast<UINTN>(3)); }

UINT32 MmioWrite32(UINTN address, UINT32 value) {
  WriteAccess(address & ~static_cast<UINTN>(3), value, 4);
  return value;
}

UINT32 MmioOr32(UINTN address, UINT32 orData) { return MmioWrite32(address, MmioRead32(address) | orData); }

UINT32 MmioAnd32(UINTN address, UINT32 andData) { return MmioWrite32(address, MmioRead32(address) & andData); }

UINT32 MmioAndThenOr32(UINTN address, UINT32 andData, UINT32 orData) {
  // The AND comes first, so bits in orData end up set even where andData clears them: 0xF0 with
  // 0x3C and 0x01 gives 0x31.
  return MmioWrite32(address, (MmioRead32(address) & andData) | orData);
}

void ArchHostSetMmioObserver(ARCH_HOST_MMIO_WRITE observer, VOID* context) {
  gHooks.MmioObserver = observer;
  gHooks.MmioContext = context;
}

bool ArchHostPl011Attach(UINTN base) {
  // Without this, a later first access would run AttachDefaultUarts and wipe the UART just added.
  if (!mUartsInitialised) AttachDefaultUarts();
  for (PL011_MODEL& uart : mUarts) {
    if (!uart.Attached) {
      uart = {};
      uart.Base = base;
      uart.Attached = true;
      uart.BusyReadsLeft = mBusyReads;
      return true;
    }
  }
  // All four slots are taken; beside the two defaults, two more fit.
  return false;
}

void ArchHostPl011SetPeriphId2(UINT32 value) { mPeriphId2 = value; }

void ArchHostPl011SetBusyReads(UINTN reads) {
  if (!mUartsInitialised) AttachDefaultUarts();
  mBusyReads = reads;
  // Restarts any countdown in progress, so the new count holds from the next flag read.
  for (PL011_MODEL& uart : mUarts) uart.BusyReadsLeft = reads;
}

void ArchHostPl011SetEcho(bool echo) { mEcho = echo; }

void ArchHostReset() {
  arch_host::ResetMmio();
  arch_host::ResetCpu();
}

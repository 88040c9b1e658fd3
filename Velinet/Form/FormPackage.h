// The package list of an interface's configuration form, as constant data: the strings package (one
// language, en-US) and the forms package (the form set, its varstore and the one form with its questions).
// Each is laid out as HiiPackageListAdd takes it: a UINT32 length of the whole array, then the package.
#pragma once

#include "Uefi/Ifr.h"
#include "Uefi/Types.h"

// The GUID of the package list and of the form set, and the varstore's name.
inline constexpr EFI_GUID gIp4Config2FormSetGuid = {
    0x9b942747, 0x154e, 0x4d29, {0xa4, 0x36, 0xbf, 0x71, 0x00, 0xc8, 0xb5, 0x3b}};
inline constexpr const CHAR16* Ip4Config2VarstoreName = u"IP4_CONFIG2_IFR_NVDATA";

// The driver image's own GUID: the vendor node that ends each form's device path under its controller.
inline constexpr EFI_GUID gVelinetImageGuid = {
    0xe14f141d, 0xa4f0, 0x40ad, {0xb0, 0x02, 0x90, 0xe4, 0x3c, 0xab, 0x42, 0x86}};

inline constexpr UINT16 FormVarstoreId = 1;
inline constexpr EFI_FORM_ID FormId = 1;

// The questions.
inline constexpr EFI_QUESTION_ID QUESTION_CONFIGURED = 0x100;
inline constexpr EFI_QUESTION_ID QUESTION_USE_DHCP = 0x101;
inline constexpr EFI_QUESTION_ID QUESTION_LOCAL_ADDRESS = 0x102;
inline constexpr EFI_QUESTION_ID QUESTION_NET_MASK = 0x103;
inline constexpr EFI_QUESTION_ID QUESTION_GATEWAY = 0x104;
inline constexpr EFI_QUESTION_ID QUESTION_DNS_SERVERS = 0x105;
inline constexpr EFI_QUESTION_ID QUESTION_SAVE = 0x106;

// The string ids FormCreate rewrites with the controller's MAC address.
inline constexpr EFI_STRING_ID FormSetHelpString = 3;
inline constexpr EFI_STRING_ID FormMacString = 5;

namespace form_package {

// Writes little-endian bytes at Bytes (or only counts them when Bytes is nullptr), so one description of a
// package gives both its size and its contents at compile time.
struct WRITER {
  UINT8* Bytes;
  UINTN Size;

  constexpr void U8(UINT8 value) {
    if (Bytes != nullptr) Bytes[Size] = value;
    ++Size;
  }
  constexpr void U16(UINT16 value) {
    U8(static_cast<UINT8>(value));
    U8(static_cast<UINT8>(value >> 8));
  }
  constexpr void U32(UINT32 value) {
    U16(static_cast<UINT16>(value));
    U16(static_cast<UINT16>(value >> 16));
  }
  constexpr void Guid(const EFI_GUID& guid) {
    U32(guid.Data1);
    U16(guid.Data2);
    U16(guid.Data3);
    for (UINT8 byte : guid.Data4) U8(byte);
  }
  // A UCS-2 text with its NUL.
  constexpr void Text16(const char16_t* text) {
    do U16(*text); while (*text++ != 0);
  }
  // An ASCII text with its NUL.
  constexpr void Text8(const char* text) {
    do U8(static_cast<UINT8>(*text)); while (*text++ != 0);
  }
  // An opcode header: the opcode, the record's length and its scope bit.
  constexpr void Op(UINT8 opcode, UINT8 length, bool scope = false) {
    U8(opcode);
    U8(static_cast<UINT8>(length | (scope ? 0x80 : 0)));
  }
  // A package header: a 24-bit length and the type.
  constexpr void Package(UINT32 length, UINT8 type) { U32((length & 0xFFFFFF) | (UINT32{type} << 24)); }
};

template <UINTN SIZE>
struct BYTES {
  UINT8 Bytes[SIZE];
  static constexpr UINTN Size = SIZE;
};

template <typename DESCRIBE>
constexpr UINTN Measure(DESCRIBE describe) {
  WRITER writer{nullptr, 0};
  describe(writer);
  return writer.Size;
}

template <UINTN SIZE, typename DESCRIBE>
constexpr BYTES<SIZE> Emit(DESCRIBE describe) {
  BYTES<SIZE> out{};
  WRITER writer{out.Bytes, 0};
  describe(writer);
  return out;
}

inline constexpr const char16_t* Strings[] = {
    u"English",
    u"IPv4 Network Configuration",
    u"Configure network parameters.",
    u"",
    u"",
    u"Configured",
    u"Enable DHCP",
    u"Local IP Address",
    u"Enter IP address in dotted-decimal notation. Example: 192.168.10.12\r\n",
    u"Local NetMask",
    u"Enter NetMask in dotted-decimal notation. Example: 255.255.255.0\r\n",
    u"Local Gateway",
    u"Enter Gateway in dotted-decimal notation. Example: 192.168.10.1\r\n",
    u"Local DNS Servers",
    u"Enter DNS Servers in dotted-decimal notation. Example: 192.168.10.8 192.168.10.9\r\n",
    u"Save Changes and Exit",
    u"",
};

constexpr UINTN TextBytes(const char16_t* text) {
  UINTN size = 2;
  while (*text++ != 0) size += 2;
  return size;
}

constexpr UINTN StringBlocksBytes() {
  UINTN size = 1;  // the end block
  for (const char16_t* text : Strings) size += 1 + TextBytes(text);
  return size;
}

inline constexpr char Language[] = "en-US";
inline constexpr UINT32 StringHeaderBytes = sizeof(EFI_HII_STRING_PACKAGE_HDR) + sizeof(Language);
inline constexpr UINT32 StringPackageBytes = StringHeaderBytes + StringBlocksBytes();

constexpr void DescribeStrings(WRITER& out) {
  out.U32(4 + StringPackageBytes);
  out.Package(StringPackageBytes, EFI_HII_PACKAGE_STRINGS);
  out.U32(StringHeaderBytes);  // HdrSize
  out.U32(StringHeaderBytes);  // StringInfoOffset: the blocks follow the header
  for (int index = 0; index < 16; ++index) out.U16(0);  // LanguageWindow
  out.U16(1);                                           // LanguageName: "English"
  out.Text8(Language);
  for (const char16_t* text : Strings) {
    out.U8(EFI_HII_SIBT_STRING_UCS2);
    out.Text16(text);
  }
  out.U8(EFI_HII_SIBT_END);
}

constexpr void Question(WRITER& out, EFI_STRING_ID prompt, EFI_STRING_ID help, EFI_QUESTION_ID id,
                        EFI_VARSTORE_ID varstore, UINT16 offset) {
  out.U16(prompt);
  out.U16(help);
  out.U16(id);
  out.U16(varstore);
  out.U16(offset);
  out.U8(EFI_IFR_FLAG_CALLBACK);
}

constexpr void Checkbox(WRITER& out, EFI_STRING_ID text, EFI_QUESTION_ID id, UINT16 offset) {
  out.Op(EFI_IFR_CHECKBOX_OP, sizeof(EFI_IFR_CHECKBOX));
  Question(out, text, text, id, FormVarstoreId, offset);
  out.U8(0);
}

constexpr void String(WRITER& out, EFI_STRING_ID prompt, EFI_QUESTION_ID id, UINT16 offset, UINT8 maxSize) {
  out.Op(EFI_IFR_STRING_OP, sizeof(EFI_IFR_STRING));
  Question(out, prompt, static_cast<EFI_STRING_ID>(prompt + 1), id, FormVarstoreId, offset);
  out.U8(7);  // MinSize: the shortest dotted address, 0.0.0.0
  out.U8(maxSize);
  out.U8(0);
}

constexpr void EqIdVal(WRITER& out, EFI_QUESTION_ID id, UINT16 value) {
  out.Op(EFI_IFR_EQ_ID_VAL_OP, sizeof(EFI_IFR_EQ_ID_VAL));
  out.U16(id);
  out.U16(value);
}

constexpr void End(WRITER& out) { out.Op(EFI_IFR_END_OP, sizeof(EFI_IFR_END)); }

constexpr void VendorClass(WRITER& out, UINT8 extendOpCode, UINT16 value) {
  out.Op(EFI_IFR_GUID_OP, sizeof(IFR_GUID_CLASS));
  out.Guid(gFirmwareIfrExtensionGuid);
  out.U8(extendOpCode);
  out.U16(value);
}

constexpr void DefaultStore(WRITER& out, EFI_DEFAULT_ID id) {
  out.Op(EFI_IFR_DEFAULTSTORE_OP, sizeof(EFI_IFR_DEFAULTSTORE));
  out.U16(0);
  out.U16(id);
}

inline constexpr char VarstoreName8[] = "IP4_CONFIG2_IFR_NVDATA";

// The opcodes; the offsets are those of IP4_CONFIG2_IFR_NVDATA (Velinet/Form/FormData.h).
constexpr void DescribeOpcodes(WRITER& out) {
  out.Op(EFI_IFR_FORM_SET_OP, sizeof(EFI_IFR_FORM_SET) + sizeof(EFI_GUID), true);
  out.Guid(gIp4Config2FormSetGuid);
  out.U16(2);  // title
  out.U16(3);  // help
  out.U8(1);   // one class GUID
  out.Guid(EFI_HII_PLATFORM_SETUP_FORMSET_GUID);

  VendorClass(out, IFR_EXTEND_OP_CLASS, IFR_CLASS_NETWORK_DEVICE);
  VendorClass(out, IFR_EXTEND_OP_SUBCLASS, IFR_SUBCLASS_SETUP_APPLICATION);
  DefaultStore(out, 0);
  DefaultStore(out, 1);

  out.Op(EFI_IFR_VARSTORE_OP, sizeof(EFI_IFR_VARSTORE) + sizeof(VarstoreName8));
  out.Guid(gIp4Config2FormSetGuid);
  out.U16(FormVarstoreId);
  out.U16(608);
  out.Text8(VarstoreName8);

  out.Op(EFI_IFR_FORM_OP, sizeof(EFI_IFR_FORM), true);
  out.U16(FormId);
  out.U16(4);  // title

  Checkbox(out, 6, QUESTION_CONFIGURED, 0);

  out.Op(EFI_IFR_SUPPRESS_IF_OP, sizeof(EFI_IFR_SUPPRESS_IF), true);
  EqIdVal(out, QUESTION_CONFIGURED, 0);
  Checkbox(out, 7, QUESTION_USE_DHCP, 1);
  End(out);

  out.Op(EFI_IFR_SUPPRESS_IF_OP, sizeof(EFI_IFR_SUPPRESS_IF), true);
  EqIdVal(out, QUESTION_USE_DHCP, 1);
  EqIdVal(out, QUESTION_CONFIGURED, 0);
  out.Op(EFI_IFR_OR_OP, sizeof(EFI_IFR_OR));
  String(out, 8, QUESTION_LOCAL_ADDRESS, 2, 15);
  String(out, 10, QUESTION_NET_MASK, 34, 15);
  String(out, 12, QUESTION_GATEWAY, 66, 15);
  String(out, 14, QUESTION_DNS_SERVERS, 98, 255);
  End(out);

  out.Op(EFI_IFR_SUBTITLE_OP, sizeof(EFI_IFR_SUBTITLE));
  out.U16(17);  // prompt: the blank line
  out.U16(0);   // help
  out.U8(0);

  out.Op(EFI_IFR_ACTION_OP, sizeof(EFI_IFR_ACTION));
  Question(out, 16, 16, QUESTION_SAVE, EFI_IFR_NO_VARSTORE, 0xFFFF);
  out.U16(0);  // QuestionConfig

  End(out);  // the form
  End(out);  // the form set
}

inline constexpr UINT32 FormPackageBytes = sizeof(EFI_HII_FORM_PACKAGE_HDR) + Measure(DescribeOpcodes);

constexpr void DescribeForms(WRITER& out) {
  out.U32(4 + FormPackageBytes);
  out.Package(FormPackageBytes, EFI_HII_PACKAGE_FORMS);
  DescribeOpcodes(out);
}

}  // namespace form_package

inline constexpr auto FormStringsArray =
    form_package::Emit<form_package::Measure(form_package::DescribeStrings)>(form_package::DescribeStrings);
inline constexpr auto FormFormsArray =
    form_package::Emit<form_package::Measure(form_package::DescribeForms)>(form_package::DescribeForms);

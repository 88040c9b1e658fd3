// Console text protocols: simple text input (and its extended form), keys and scan codes, simple text output
// with its mode record, attributes, colours and box-drawing characters.
#pragma once

#include "Uefi/Types.h"

// ---------------------------------------------------------------------------------------------------------------
// Input.

inline constexpr EFI_GUID gEfiSimpleTextInProtocolGuid = {
    0x387477c1, 0x69c7, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
inline constexpr EFI_GUID gEfiSimpleTextInputExProtocolGuid = {
    0xdd9e7534, 0x7762, 0x4698, {0x8c, 0x14, 0xf5, 0x85, 0x17, 0xa6, 0x25, 0xaa}};

// One keystroke. A key is reported through one of the two fields and the other is zero, so a
// reader has to look at both: the up arrow arrives as ScanCode 0x0001 with UnicodeChar 0, the
// letter a as ScanCode 0 with UnicodeChar 0x0061.
typedef struct {
  UINT16 ScanCode;
  CHAR16 UnicodeChar;
} EFI_INPUT_KEY;

// Firmware fills this record through a caller's pointer, so its size and offsets are part of the
// binary interface. A mismatch would otherwise show up only at run time, as misread keys or
// overwritten memory.
static_assert(sizeof(EFI_INPUT_KEY) == 4);
static_assert(__builtin_offsetof(EFI_INPUT_KEY, ScanCode) == 0);
static_assert(__builtin_offsetof(EFI_INPUT_KEY, UnicodeChar) == 2);

// Means that the key has no scan code, so the answer is in UnicodeChar.
inline constexpr UINT16 SCAN_NULL = 0x0000;
inline constexpr UINT16 SCAN_UP = 0x0001;
inline constexpr UINT16 SCAN_DOWN = 0x0002;
inline constexpr UINT16 SCAN_RIGHT = 0x0003;
inline constexpr UINT16 SCAN_LEFT = 0x0004;
inline constexpr UINT16 SCAN_HOME = 0x0005;
inline constexpr UINT16 SCAN_END = 0x0006;
inline constexpr UINT16 SCAN_INSERT = 0x0007;
inline constexpr UINT16 SCAN_DELETE = 0x0008;
inline constexpr UINT16 SCAN_PAGE_UP = 0x0009;
inline constexpr UINT16 SCAN_PAGE_DOWN = 0x000A;
inline constexpr UINT16 SCAN_F1 = 0x000B;
inline constexpr UINT16 SCAN_F2 = 0x000C;
inline constexpr UINT16 SCAN_F3 = 0x000D;
inline constexpr UINT16 SCAN_F4 = 0x000E;
inline constexpr UINT16 SCAN_F5 = 0x000F;
inline constexpr UINT16 SCAN_F6 = 0x0010;
inline constexpr UINT16 SCAN_F7 = 0x0011;
inline constexpr UINT16 SCAN_F8 = 0x0012;
inline constexpr UINT16 SCAN_F9 = 0x0013;
inline constexpr UINT16 SCAN_F10 = 0x0014;
inline constexpr UINT16 SCAN_F11 = 0x0015;
inline constexpr UINT16 SCAN_F12 = 0x0016;
inline constexpr UINT16 SCAN_ESC = 0x0017;
// The codes do not continue from F12, because 0x0017 is already taken by Escape. Arithmetic on
// function keys therefore needs two ranges: F1 to F12 are 0x0A + n, while F13 to F24 are 0x5B + n,
// for example 0x5B + 13 = 0x68.
inline constexpr UINT16 SCAN_F13 = 0x0068;
inline constexpr UINT16 SCAN_F14 = 0x0069;
inline constexpr UINT16 SCAN_F15 = 0x006A;
inline constexpr UINT16 SCAN_F16 = 0x006B;
inline constexpr UINT16 SCAN_F17 = 0x006C;
inline constexpr UINT16 SCAN_F18 = 0x006D;
inline constexpr UINT16 SCAN_F19 = 0x006E;
inline constexpr UINT16 SCAN_F20 = 0x006F;
inline constexpr UINT16 SCAN_F21 = 0x0070;
inline constexpr UINT16 SCAN_F22 = 0x0071;
inline constexpr UINT16 SCAN_F23 = 0x0072;
inline constexpr UINT16 SCAN_F24 = 0x0073;
inline constexpr UINT16 SCAN_MUTE = 0x007F;
inline constexpr UINT16 SCAN_VOLUME_UP = 0x0080;
inline constexpr UINT16 SCAN_VOLUME_DOWN = 0x0081;
inline constexpr UINT16 SCAN_BRIGHTNESS_UP = 0x0100;
inline constexpr UINT16 SCAN_BRIGHTNESS_DOWN = 0x0101;
inline constexpr UINT16 SCAN_SUSPEND = 0x0102;
inline constexpr UINT16 SCAN_HIBERNATE = 0x0103;
inline constexpr UINT16 SCAN_TOGGLE_DISPLAY = 0x0104;
inline constexpr UINT16 SCAN_RECOVERY = 0x0105;
inline constexpr UINT16 SCAN_EJECT = 0x0106;

// A UnicodeChar of zero marks a key without a character, such as an arrow key; ScanCode then says
// which key it was.
inline constexpr CHAR16 CHAR_NULL = 0x0000;
inline constexpr CHAR16 CHAR_BACKSPACE = 0x0008;
inline constexpr CHAR16 CHAR_TAB = 0x0009;
// On output, a line feed moves the cursor down without returning it to column 0, so a new line
// needs carriage return and line feed together.
inline constexpr CHAR16 CHAR_LINEFEED = 0x000A;
// The Enter key is reported as this character, not as a line feed.
inline constexpr CHAR16 CHAR_CARRIAGE_RETURN = 0x000D;

// Declared ahead because the function types below take a pointer to the structure that is in turn
// built from them.
struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL;

typedef EFI_STATUS(EFIAPI* EFI_INPUT_RESET)(IN EFI_SIMPLE_TEXT_INPUT_PROTOCOL* This, IN BOOLEAN ExtendedVerification);
// Does not block: with no key pending it returns EFI_NOT_READY. A caller that wants to wait does
// so on WaitForKey first and then reads.
typedef EFI_STATUS(EFIAPI* EFI_INPUT_READ_KEY)(IN EFI_SIMPLE_TEXT_INPUT_PROTOCOL* This, OUT EFI_INPUT_KEY* Key);

// A table of function pointers filled in by the firmware. Each call passes the table itself as
// This, which is how the implementation finds its own device state.
struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL {
  EFI_INPUT_RESET Reset;
  EFI_INPUT_READ_KEY ReadKeyStroke;
  // An event to hand to WaitForEvent, not a function to call. It is signalled when a key is
  // available.
  EFI_EVENT WaitForKey;
};

typedef EFI_SIMPLE_TEXT_INPUT_PROTOCOL SIMPLE_INPUT_INTERFACE;

// Three 8-byte members make 24 bytes, so this header compiles only for targets with 64-bit
// pointers.
static_assert(sizeof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL) == 24);
static_assert(__builtin_offsetof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL, Reset) == 0);
static_assert(__builtin_offsetof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL, ReadKeyStroke) == 8);
static_assert(__builtin_offsetof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL, WaitForKey) == 16);

// Extended input: key states and key notifications.

typedef UINT8 EFI_KEY_TOGGLE_STATE;

// Modifier and toggle state that accompanies a key. The two fields hold 5 bytes of data; the
// 4-byte alignment of KeyShiftState adds 3 bytes of padding at the end, which gives the 8 asserted
// below.
typedef struct {
  UINT32 KeyShiftState;
  EFI_KEY_TOGGLE_STATE KeyToggleState;
} EFI_KEY_STATE;

// What the extended protocol reports for a keystroke, and also the pattern that a key notification
// is registered for. Key comes first, so its offset is 0, and the state follows at 4.
typedef struct {
  EFI_INPUT_KEY Key;
  EFI_KEY_STATE KeyState;
} EFI_KEY_DATA;

static_assert(sizeof(EFI_KEY_STATE) == 8);
static_assert(__builtin_offsetof(EFI_KEY_STATE, KeyShiftState) == 0);
static_assert(__builtin_offsetof(EFI_KEY_STATE, KeyToggleState) == 4);
static_assert(sizeof(EFI_KEY_DATA) == 12);
static_assert(__builtin_offsetof(EFI_KEY_DATA, Key) == 0);
static_assert(__builtin_offsetof(EFI_KEY_DATA, KeyState) == 4);

// Has to be tested before the other shift bits are believed. 0x80000002 says that left Shift is
// down, 0x80000000 says that no modifier is down, and a value without the top bit says nothing
// about modifiers.
inline constexpr UINT32 EFI_SHIFT_STATE_VALID = 0x80000000;
inline constexpr UINT32 EFI_RIGHT_SHIFT_PRESSED = 0x00000001;
inline constexpr UINT32 EFI_LEFT_SHIFT_PRESSED = 0x00000002;
inline constexpr UINT32 EFI_RIGHT_CONTROL_PRESSED = 0x00000004;
inline constexpr UINT32 EFI_LEFT_CONTROL_PRESSED = 0x00000008;
inline constexpr UINT32 EFI_RIGHT_ALT_PRESSED = 0x00000010;
inline constexpr UINT32 EFI_LEFT_ALT_PRESSED = 0x00000020;
inline constexpr UINT32 EFI_RIGHT_LOGO_PRESSED = 0x00000040;
inline constexpr UINT32 EFI_LEFT_LOGO_PRESSED = 0x00000080;
inline constexpr UINT32 EFI_MENU_KEY_PRESSED = 0x00000100;
inline constexpr UINT32 EFI_SYS_REQ_PRESSED = 0x00000200;

// Plays the same part for the toggle byte: without this bit the lock bits carry no information.
// 0x84, for example, is a valid state with Caps Lock on.
inline constexpr EFI_KEY_TOGGLE_STATE EFI_TOGGLE_STATE_VALID = 0x80;
// Set through SetState to ask for partial keystrokes, so that pressing a modifier or lock key
// alone is also reported. Such reports can have both ScanCode and UnicodeChar zero, which a reader
// must then expect.
inline constexpr EFI_KEY_TOGGLE_STATE EFI_KEY_STATE_EXPOSED = 0x40;
inline constexpr EFI_KEY_TOGGLE_STATE EFI_SCROLL_LOCK_ACTIVE = 0x01;
inline constexpr EFI_KEY_TOGGLE_STATE EFI_NUM_LOCK_ACTIVE = 0x02;
inline constexpr EFI_KEY_TOGGLE_STATE EFI_CAPS_LOCK_ACTIVE = 0x04;

struct EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL;

typedef EFI_STATUS(EFIAPI* EFI_INPUT_RESET_EX)(IN EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL* This,
                                               IN BOOLEAN ExtendedVerification);
// Like the simple form it returns EFI_NOT_READY instead of waiting, but it fills the larger record
// with the modifier state included.
typedef EFI_STATUS(EFIAPI* EFI_INPUT_READ_KEY_EX)(IN EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL* This,
                                                  OUT EFI_KEY_DATA* KeyData);
// Takes the address of the toggle byte, not its value. The byte needs EFI_TOGGLE_STATE_VALID set
// along with the wanted lock bits.
typedef EFI_STATUS(EFIAPI* EFI_SET_STATE)(IN EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL* This,
                                          IN EFI_KEY_TOGGLE_STATE* KeyToggleState);
// The callback receives just the key data and no context pointer, so an implementation has to
// reach its own state some other way, such as through a global.
typedef EFI_STATUS(EFIAPI* EFI_KEY_NOTIFY_FUNCTION)(IN EFI_KEY_DATA* KeyData);
// Asks for a callback when a matching key is pressed. The value stored in NotifyHandle is what
// cancels the registration, so the caller has to keep it and unregister before the callback's code
// is unloaded.
typedef EFI_STATUS(EFIAPI* EFI_REGISTER_KEYSTROKE_NOTIFY)(IN EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL* This,
                                                          IN EFI_KEY_DATA* KeyData,
                                                          IN EFI_KEY_NOTIFY_FUNCTION KeyNotificationFunction,
                                                          OUT VOID** NotifyHandle);
typedef EFI_STATUS(EFIAPI* EFI_UNREGISTER_KEYSTROKE_NOTIFY)(IN EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL* This,
                                                            IN VOID* NotificationHandle);

// The extended counterpart of the simple input table. The first three members take the same order
// of reset, read and wait event, but their types differ, so a pointer to one table cannot stand in
// for the other.
struct EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL {
  EFI_INPUT_RESET_EX Reset;
  EFI_INPUT_READ_KEY_EX ReadKeyStrokeEx;
  EFI_EVENT WaitForKeyEx;
  EFI_SET_STATE SetState;
  EFI_REGISTER_KEYSTROKE_NOTIFY RegisterKeyNotify;
  EFI_UNREGISTER_KEYSTROKE_NOTIFY UnregisterKeyNotify;
};

// Six pointer-sized members, 6 × 8 = 48 bytes. The offset checks below also catch two members
// being swapped, which would leave the size unchanged.
static_assert(sizeof(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL) == 48);
static_assert(__builtin_offsetof(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL, Reset) == 0);
static_assert(__builtin_offsetof(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL, ReadKeyStrokeEx) == 8);
static_assert(__builtin_offsetof(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL, WaitForKeyEx) == 16);
static_assert(__builtin_offsetof(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL, SetState) == 24);
static_assert(__builtin_offsetof(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL, RegisterKeyNotify) == 32);
static_assert(__builtin_offsetof(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL, UnregisterKeyNotify) == 40);

// ---------------------------------------------------------------------------------------------------------------
// Output.

inline constexpr EFI_GUID gEfiSimpleTextOutProtocolGuid = {
    0x387477c2, 0x69c7, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

// Current state of an output device, maintained by the protocol's functions. Callers read it and
// make changes through calls such as SetAttribute; writing a field directly does not change the
// screen.
typedef struct {
  // A count, so valid mode numbers run from 0 to MaxMode - 1. The field is signed while QueryMode
  // and SetMode take UINTN, so a loop over modes needs a conversion.
  INT32 MaxMode;
  INT32 Mode;
  // Holds the colour byte in use. Saving it before a colour change lets the caller hand it back to
  // SetAttribute afterwards.
  INT32 Attribute;
  // Column and row both count from 0, so the top left corner is (0, 0).
  INT32 CursorColumn;
  INT32 CursorRow;
  // A single byte at offset 20; three bytes of padding round the record up to 24.
  BOOLEAN CursorVisible;
} SIMPLE_TEXT_OUTPUT_MODE;

static_assert(sizeof(SIMPLE_TEXT_OUTPUT_MODE) == 24);
static_assert(__builtin_offsetof(SIMPLE_TEXT_OUTPUT_MODE, MaxMode) == 0);
static_assert(__builtin_offsetof(SIMPLE_TEXT_OUTPUT_MODE, Mode) == 4);
static_assert(__builtin_offsetof(SIMPLE_TEXT_OUTPUT_MODE, Attribute) == 8);
static_assert(__builtin_offsetof(SIMPLE_TEXT_OUTPUT_MODE, CursorColumn) == 12);
static_assert(__builtin_offsetof(SIMPLE_TEXT_OUTPUT_MODE, CursorRow) == 16);
static_assert(__builtin_offsetof(SIMPLE_TEXT_OUTPUT_MODE, CursorVisible) == 20);

struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL;

// String inputs are const-qualified so that u"..." literals pass without casts; the ABI is unchanged.
typedef EFI_STATUS(EFIAPI* EFI_TEXT_RESET)(IN EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, IN BOOLEAN ExtendedVerification);
// The string has no length argument and must end with a null character. Characters that cannot be
// drawn give a warning status, which is nonzero but not an error, so comparing with EFI_SUCCESS is
// stricter than an error test.
typedef EFI_STATUS(EFIAPI* EFI_TEXT_STRING)(IN EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, IN CONST CHAR16* String);
// Reports whether the device can render the string without printing it, so a caller can choose
// plain characters in place of line drawing.
typedef EFI_STATUS(EFIAPI* EFI_TEXT_TEST_STRING)(IN EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, IN CONST CHAR16* String);
// A mode number below MaxMode can still be refused: mode 1 is counted even on a device that does
// not support it. Enumeration should skip such a failure, not stop at it.
typedef EFI_STATUS(EFIAPI* EFI_TEXT_QUERY_MODE)(IN EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, IN UINTN ModeNumber,
                                                OUT UINTN* Columns, OUT UINTN* Rows);
// A successful change also clears the screen and puts the cursor at (0, 0), so anything to be kept
// must be drawn again.
typedef EFI_STATUS(EFIAPI* EFI_TEXT_SET_MODE)(IN EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, IN UINTN ModeNumber);
// Applies to text written from now on; characters already on the screen keep their colours.
typedef EFI_STATUS(EFIAPI* EFI_TEXT_SET_ATTRIBUTE)(IN EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, IN UINTN Attribute);
// Fills the screen with the current background colour, so SetAttribute has to come first for a
// coloured background.
typedef EFI_STATUS(EFIAPI* EFI_TEXT_CLEAR_SCREEN)(IN EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This);
// Column comes before row, and both must lie inside the size that QueryMode gives for the current
// mode.
typedef EFI_STATUS(EFIAPI* EFI_TEXT_SET_CURSOR_POSITION)(IN EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, IN UINTN Column,
                                                         IN UINTN Row);
typedef EFI_STATUS(EFIAPI* EFI_TEXT_ENABLE_CURSOR)(IN EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, IN BOOLEAN Visible);

// The output table. Unlike the input tables it ends in a data pointer, through which cursor
// position and colours are read without a call.
struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
  EFI_TEXT_RESET Reset;
  EFI_TEXT_STRING OutputString;
  EFI_TEXT_TEST_STRING TestString;
  EFI_TEXT_QUERY_MODE QueryMode;
  EFI_TEXT_SET_MODE SetMode;
  EFI_TEXT_SET_ATTRIBUTE SetAttribute;
  EFI_TEXT_CLEAR_SCREEN ClearScreen;
  EFI_TEXT_SET_CURSOR_POSITION SetCursorPosition;
  EFI_TEXT_ENABLE_CURSOR EnableCursor;
  SIMPLE_TEXT_OUTPUT_MODE* Mode;
};

typedef EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL SIMPLE_TEXT_OUTPUT_INTERFACE;

// Nine function pointers and one data pointer, 10 × 8 = 80 bytes.
static_assert(sizeof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL) == 80);
static_assert(__builtin_offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, Reset) == 0);
static_assert(__builtin_offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, OutputString) == 8);
static_assert(__builtin_offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, TestString) == 16);
static_assert(__builtin_offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, QueryMode) == 24);
static_assert(__builtin_offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, SetMode) == 32);
static_assert(__builtin_offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, SetAttribute) == 40);
static_assert(__builtin_offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, ClearScreen) == 48);
static_assert(__builtin_offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, SetCursorPosition) == 56);
static_assert(__builtin_offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, EnableCursor) == 64);
static_assert(__builtin_offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, Mode) == 72);

// Attributes: foreground in bits 0-3, background in bits 4-6.
inline constexpr UINTN EFI_BLACK = 0x00;
inline constexpr UINTN EFI_BLUE = 0x01;
inline constexpr UINTN EFI_GREEN = 0x02;
inline constexpr UINTN EFI_CYAN = 0x03;
inline constexpr UINTN EFI_RED = 0x04;
inline constexpr UINTN EFI_MAGENTA = 0x05;
inline constexpr UINTN EFI_BROWN = 0x06;
inline constexpr UINTN EFI_LIGHTGRAY = 0x07;
// The intensity bit, to be combined with one of the first eight colours: EFI_BLUE | EFI_BRIGHT is
// 0x09, EFI_LIGHTBLUE. Dark gray has the same value because it is black with this bit added.
inline constexpr UINTN EFI_BRIGHT = 0x08;
inline constexpr UINTN EFI_DARKGRAY = 0x08;
inline constexpr UINTN EFI_LIGHTBLUE = 0x09;
inline constexpr UINTN EFI_LIGHTGREEN = 0x0A;
inline constexpr UINTN EFI_LIGHTCYAN = 0x0B;
inline constexpr UINTN EFI_LIGHTRED = 0x0C;
inline constexpr UINTN EFI_LIGHTMAGENTA = 0x0D;
inline constexpr UINTN EFI_YELLOW = 0x0E;
inline constexpr UINTN EFI_WHITE = 0x0F;

// The background values are already shifted into place and are meant to be ORed with a foreground
// colour. Passed to EFI_TEXT_ATTR they would be shifted twice: 0x10 << 4 is 0x100, outside the
// attribute byte. The field has three bits, so there are no bright backgrounds.
inline constexpr UINTN EFI_BACKGROUND_BLACK = 0x00;
inline constexpr UINTN EFI_BACKGROUND_BLUE = 0x10;
inline constexpr UINTN EFI_BACKGROUND_GREEN = 0x20;
inline constexpr UINTN EFI_BACKGROUND_CYAN = 0x30;
inline constexpr UINTN EFI_BACKGROUND_RED = 0x40;
inline constexpr UINTN EFI_BACKGROUND_MAGENTA = 0x50;
inline constexpr UINTN EFI_BACKGROUND_BROWN = 0x60;
inline constexpr UINTN EFI_BACKGROUND_LIGHTGRAY = 0x70;

// The bit directly above the background field. A bright colour used as a background in
// EFI_TEXT_ATTR would land here, since 0x08 << 4 is 0x80.
inline constexpr UINTN EFI_WIDE_ATTRIBUTE = 0x80;

// Builds the byte from two unshifted colours: yellow on blue is 0x0E | (0x01 << 4) = 0x1E. Neither
// argument is masked, so a foreground above 0x0F would change the background bits as well.
constexpr UINTN EFI_TEXT_ATTR(UINTN foreground, UINTN background) { return foreground | (background << 4); }

// Box drawing, block elements, shapes and arrows the console must render.
inline constexpr CHAR16 BOXDRAW_HORIZONTAL = 0x2500;
inline constexpr CHAR16 BOXDRAW_VERTICAL = 0x2502;
// Corner names tell where the two arms point, not where the corner sits: the arms of DOWN_RIGHT go
// down and to the right, which makes it the top left corner of a box.
inline constexpr CHAR16 BOXDRAW_DOWN_RIGHT = 0x250C;
inline constexpr CHAR16 BOXDRAW_DOWN_LEFT = 0x2510;
inline constexpr CHAR16 BOXDRAW_UP_RIGHT = 0x2514;
inline constexpr CHAR16 BOXDRAW_UP_LEFT = 0x2518;
inline constexpr CHAR16 BOXDRAW_VERTICAL_RIGHT = 0x251C;
inline constexpr CHAR16 BOXDRAW_VERTICAL_LEFT = 0x2524;
inline constexpr CHAR16 BOXDRAW_DOWN_HORIZONTAL = 0x252C;
inline constexpr CHAR16 BOXDRAW_UP_HORIZONTAL = 0x2534;
inline constexpr CHAR16 BOXDRAW_VERTICAL_HORIZONTAL = 0x253C;
// The double-line set here has edges and corners but no junctions, so a divided box has to use the
// single-line set above.
inline constexpr CHAR16 BOXDRAW_DOUBLE_HORIZONTAL = 0x2550;
inline constexpr CHAR16 BOXDRAW_DOUBLE_VERTICAL = 0x2551;
inline constexpr CHAR16 BOXDRAW_DOWN_RIGHT_DOUBLE = 0x2554;
inline constexpr CHAR16 BOXDRAW_DOWN_LEFT_DOUBLE = 0x2557;
inline constexpr CHAR16 BOXDRAW_UP_RIGHT_DOUBLE = 0x255A;
inline constexpr CHAR16 BOXDRAW_UP_LEFT_DOUBLE = 0x255D;
inline constexpr CHAR16 BLOCKELEMENT_FULL_BLOCK = 0x2588;
inline constexpr CHAR16 BLOCKELEMENT_LIGHT_SHADE = 0x2591;
inline constexpr CHAR16 GEOMETRICSHAPE_UP_TRIANGLE = 0x25B2;
inline constexpr CHAR16 GEOMETRICSHAPE_RIGHT_TRIANGLE = 0x25BA;
inline constexpr CHAR16 GEOMETRICSHAPE_DOWN_TRIANGLE = 0x25BC;
inline constexpr CHAR16 GEOMETRICSHAPE_LEFT_TRIANGLE = 0x25C4;
// The order is left, up, right, down, unlike the scan codes, which run up, down, right, left. One
// cannot be computed from the other by adding an offset.
inline constexpr CHAR16 ARROW_LEFT = 0x2190;
inline constexpr CHAR16 ARROW_UP = 0x2191;
inline constexpr CHAR16 ARROW_RIGHT = 0x2192;
inline constexpr CHAR16 ARROW_DOWN = 0x2193;

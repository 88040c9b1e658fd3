// The application's messages: one HII string package (en-US) registered at start, printed by id.
#pragma once

#include "Uefi/Hii.h"
#include "Uefi/Types.h"

// The ids of the package's strings.
enum MESSAGE_ID : EFI_STRING_ID {
  MessageLanguageName = 1,         // "English"
  MessageInvalidParameter = 2,     // "Invalid parameter : '%s'\r\n"
  MessageLoaderError = 3,          // "Linux boot loader error - %r.\r\n"
  MessageInvalidFlag = 4,          // "Invalid flag or flag value '%c%c'.\r\n"
  MessageNoKernelPath = 5,         // "Path to the Linux kernel not defined.\r\n"
  MessageMissingValue = 6,         // "Missing value for flag '-%c'\r\n"
  MessageAtagAndFdt = 7,           // "The Linux Kernel can not have both ATAG and FDT support.\r\n"
  MessageUsage = 8,                // the usage text
};

// The handle of the registered package (nullptr before MessagesRegister and after MessagesRemove).
extern EFI_HII_HANDLE MessageHandle;

// Registers the package under the image handle. EFI_NOT_FOUND when the HII database refuses it.
[[nodiscard]] EFI_STATUS MessagesRegister(EFI_HANDLE imageHandle);
void MessagesRemove();

// Prints message id, formatted with the arguments and cut at 79 characters, on the console. language
// nullptr means the platform language. EFI_OUT_OF_RESOURCES when the text cannot be fetched.
EFI_STATUS PrintMessage(const CHAR8* language, UINTN id, ...);
// Prints the usage text line by line.
void PrintUsage(const CHAR8* language);

// Formats (CHAR16 format, Support/Print.h) at most ConsolePrintMaximumCharacters characters into a buffer
// on the stack and writes them to the console: a message that reports a failure needs no memory.
void PrintConsole(const CHAR16* format, ...);

// UEFI variables: attributes, sizes, enumeration, and the optional backing file.
//
// The file holds the non-volatile variables: the magic "HPVARS01", then per variable a little-endian
// record of GUID (16 bytes), attributes (4), name bytes (4), data bytes (4), the name (UCS-2 with its
// terminator) and the data.
#include "Platform/Host/Variables.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>

#include "Platform/Host/Platform.h"
#include "Platform/Host/Text.h"

namespace host {

namespace {

// Keeps the UEFI variables in memory, in the order they were created, and mirrors the non-volatile
// ones to an optional file. The constructor loads that file, and later changes to non-volatile
// variables write the whole store out again through Save. Get, enumeration and set calls share the
// one list and the same visibility rule, which narrows once boot services have been exited. Caller
// mistakes come back as EFI status codes, while a damaged file throws during construction.
constexpr char FileMagic[8] = {'H', 'P', 'V', 'A', 'R', 'S', '0', '1'};
constexpr UINT32 SupportedAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS |
    EFI_VARIABLE_HARDWARE_ERROR_RECORD | EFI_VARIABLE_APPEND_WRITE;
// Kept apart from the supported bits so that a request for authentication is answered with
// EFI_UNSUPPORTED rather than EFI_INVALID_PARAMETER.
constexpr UINT32 AuthenticatedAttributes = EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS |
                                           EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS |
                                           EFI_VARIABLE_ENHANCED_AUTHENTICATED_ACCESS;

// Shifting fixes the byte order whatever the host's own: 0x12345678 is written as 78 56 34 12.
void PutU32(std::string& out, UINT32 value) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// The top byte is cast before its shift because, as an int, a value of 0x80 or more would be moved
// into the sign bit.
UINT32 GetU32(const UINT8* in) { return in[0] | (in[1] << 8) | (in[2] << 16) | (static_cast<UINT32>(in[3]) << 24); }

// The variables of a store's bytes (empty bytes: a new store), or why they are not a store.
std::optional<std::vector<VARIABLE>> ParseStore(const std::vector<UINT8>& bytes, std::string* why) {
  std::vector<VARIABLE> variables;
  if (bytes.empty()) return variables;
  auto fail = [&](const std::string& text) {
    *why = text;
    return std::nullopt;
  };
  if (bytes.size() < sizeof(FileMagic) || std::memcmp(bytes.data(), FileMagic, sizeof(FileMagic)) != 0) {
    return fail("no variable-file magic");
  }
  size_t offset = sizeof(FileMagic);
  while (offset < bytes.size()) {
    if (bytes.size() - offset < 28) return fail("truncated record header at byte " + std::to_string(offset));
    VARIABLE variable;
    std::memcpy(&variable.Guid, bytes.data() + offset, sizeof(EFI_GUID));
    variable.Attributes = GetU32(bytes.data() + offset + 16);
    UINT32 nameBytes = GetU32(bytes.data() + offset + 20);
    UINT32 dataBytes = GetU32(bytes.data() + offset + 24);
    offset += 28;
    if (nameBytes < 4 || nameBytes % 2 != 0 || nameBytes > VariableService::MaximumNameCharacters * 2 ||
        dataBytes > VariableService::MaximumVariableSize ||
        bytes.size() - offset < static_cast<size_t>(nameBytes) + dataBytes) {
      return fail("bad record sizes at byte " + std::to_string(offset - 28));
    }
    std::u16string name(nameBytes / 2, u'\0');
    std::memcpy(name.data(), bytes.data() + offset, nameBytes);
    if (name.back() != u'\0' || name.find(u'\0') != name.size() - 1) return fail("unterminated name");
    name.pop_back();
    variable.Name = std::move(name);
    offset += nameBytes;
    variable.Data.assign(bytes.begin() + static_cast<long>(offset), bytes.begin() + static_cast<long>(offset + dataBytes));
    offset += dataBytes;
    if (!(variable.Attributes & EFI_VARIABLE_NON_VOLATILE)) return fail("a volatile variable in the store");
    variables.push_back(std::move(variable));
  }
  return variables;
}

std::string DirectoryOf(const std::string& file) {
  size_t slash = file.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : file.substr(0, slash);
}

std::string Errno() { return strerror(errno); }

// The bytes of a regular file; false (errno set) when it cannot be read, EISDIR for a directory.
bool ReadRegularFile(const std::string& file, std::vector<UINT8>* bytes) {
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat status = {};
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    int error = S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
    close(fd);
    errno = error;
    return false;
  }
  bytes->clear();
  UINT8 buffer[65536];
  ssize_t got;
  while ((got = read(fd, buffer, sizeof(buffer))) > 0) bytes->insert(bytes->end(), buffer, buffer + got);
  int error = errno;
  close(fd);
  errno = error;
  return got == 0;
}

}  // namespace

std::string VariableService::FileProblem(const std::string& file) {
  if (file.empty()) return "is an empty name";
  struct stat status = {};
  if (stat(file.c_str(), &status) == 0) {
    if (S_ISDIR(status.st_mode)) return "is a directory";
    // A device or a pipe would be replaced by the first write (the store is renamed over its file).
    if (!S_ISREG(status.st_mode)) return "is not a regular file";
    std::vector<UINT8> bytes;
    if (!ReadRegularFile(file, &bytes)) return "cannot be read: " + Errno();
    std::string why;
    if (!ParseStore(bytes, &why)) return "is damaged (" + why + "); it is left as it is";
  } else if (errno != ENOENT && errno != ENOTDIR) {
    return "cannot be read: " + Errno();
  }
  std::string directory = DirectoryOf(file);
  struct stat place = {};
  if (stat(directory.c_str(), &place) != 0) return "cannot be made: the directory " + directory + " does not exist";
  if (!S_ISDIR(place.st_mode)) return "cannot be made: " + directory + " is not a directory";
  // A write goes to a file beside the store, renamed over it: make that file once to see that it can be.
  std::string probe = file + ".new";
  int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0 && errno == EEXIST) fd = open(probe.c_str(), O_WRONLY | O_CLOEXEC);  // left by an earlier crash
  else if (fd >= 0) unlink(probe.c_str());
  if (fd < 0) return "cannot be written in " + directory + ": " + Errno();
  close(fd);
  return "";
}

VariableService::VariableService(Platform& platform, std::string file) : platform_(platform), file_(std::move(file)) {
  // With an empty file name the store lives in memory only: Load is skipped here and Save returns
  // at once.
  if (!file_.empty()) Load();
}

const VARIABLE* VariableService::Find(std::u16string_view name, const EFI_GUID& guid) const {
  for (const VARIABLE& variable : variables_) {
    // Name and GUID together identify a variable, and the name is compared case-sensitively. The
    // returned pointer holds only until the list is next changed.
    if (variable.Name == name && variable.Guid == guid) return &variable;
  }
  return nullptr;
}

// After ExitBootServices only the variables with runtime access remain visible.
bool VariableService::Visible(const VARIABLE& variable) const {
  return !platform_.BootServicesExited() || (variable.Attributes & EFI_VARIABLE_RUNTIME_ACCESS);
}

UINTN VariableService::NonVolatileBytes() const {
  UINTN total = 0;
  for (const VARIABLE& variable : variables_) {
    if (variable.Attributes & EFI_VARIABLE_NON_VOLATILE) {
      // Counts the name with its terminator plus the data, as SetVariable does for its limits; the
      // file's record header is left out. A variable "Boot" with 4 data bytes counts 10 + 4 = 14.
      total += (variable.Name.size() + 1) * sizeof(CHAR16) + variable.Data.size();
    }
  }
  return total;
}

EFI_STATUS VariableService::GetVariable(const CHAR16* name, const EFI_GUID* guid, UINT32* attributes,
                                        UINTN* dataSize, VOID* data) {
  if (name == nullptr || guid == nullptr || dataSize == nullptr) return EFI_INVALID_PARAMETER;
  size_t length = BoundedLength(name, MaximumNameCharacters);
  if (length == SIZE_MAX) return EFI_INVALID_PARAMETER;
  if (length == 0) return EFI_NOT_FOUND;
  const VARIABLE* variable = Find(std::u16string_view(name, length), *guid);
  if (variable == nullptr || !Visible(*variable)) return EFI_NOT_FOUND;
  // Set before the size check, so a caller that only asks for the size learns the attributes too.
  if (attributes != nullptr) *attributes = variable->Attributes;
  if (*dataSize < variable->Data.size()) {
    *dataSize = variable->Data.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  // Checked after the size, so a null data with a size of 0 works as a size query and gets
  // EFI_BUFFER_TOO_SMALL for a variable that has data.
  if (data == nullptr && !variable->Data.empty()) return EFI_INVALID_PARAMETER;
  if (!variable->Data.empty()) std::memcpy(data, variable->Data.data(), variable->Data.size());
  *dataSize = variable->Data.size();
  return EFI_SUCCESS;
}

EFI_STATUS VariableService::GetNextVariableName(UINTN* nameSize, CHAR16* name, EFI_GUID* guid) {
  if (nameSize == nullptr || name == nullptr || guid == nullptr) return EFI_INVALID_PARAMETER;
  // The caller's name must be terminated within the buffer it says it has.
  size_t length = BoundedLength(name, *nameSize / sizeof(CHAR16));
  if (length == SIZE_MAX) return EFI_INVALID_PARAMETER;
  size_t next = 0;
  // An empty name starts the enumeration at the first visible variable; otherwise name and guid
  // must be those of the previous answer, whose place in the list is looked up again on each call.
  if (length != 0) {
    std::u16string_view current(name, length);
    size_t index = 0;
    for (; index < variables_.size(); ++index) {
      if (variables_[index].Name == current && variables_[index].Guid == *guid && Visible(variables_[index])) break;
    }
    // A name that is unknown, deleted meanwhile or no longer visible gives no place to continue
    // from.
    if (index == variables_.size()) return EFI_INVALID_PARAMETER;
    next = index + 1;
  }
  while (next < variables_.size() && !Visible(variables_[next])) ++next;
  if (next >= variables_.size()) return EFI_NOT_FOUND;
  const VARIABLE& variable = variables_[next];
  UINTN needed = (variable.Name.size() + 1) * sizeof(CHAR16);
  // Only the size is changed here; name and guid still hold the previous variable, so the caller
  // can repeat the call with a larger buffer.
  if (*nameSize < needed) {
    *nameSize = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(name, variable.Name.c_str(), needed);
  *guid = variable.Guid;
  *nameSize = needed;
  return EFI_SUCCESS;
}

EFI_STATUS VariableService::SetVariable(const CHAR16* name, const EFI_GUID* guid, UINT32 attributes, UINTN dataSize,
                                        const VOID* data) {
  if (name == nullptr || guid == nullptr) return EFI_INVALID_PARAMETER;
  size_t length = BoundedLength(name, MaximumNameCharacters);
  if (length == SIZE_MAX || length == 0) return EFI_INVALID_PARAMETER;
  if (dataSize != 0 && data == nullptr) return EFI_INVALID_PARAMETER;
  if (attributes & AuthenticatedAttributes) return EFI_UNSUPPORTED;
  if (attributes & ~SupportedAttributes) return EFI_INVALID_PARAMETER;
  if ((attributes & EFI_VARIABLE_RUNTIME_ACCESS) && !(attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS)) {
    return EFI_INVALID_PARAMETER;
  }
  if (platform_.BootServicesExited() && attributes != 0 && !(attributes & EFI_VARIABLE_RUNTIME_ACCESS)) {
    return EFI_INVALID_PARAMETER;
  }
  std::u16string_view key(name, length);
  bool append = (attributes & EFI_VARIABLE_APPEND_WRITE) != 0;
  UINT32 stored = attributes & ~EFI_VARIABLE_APPEND_WRITE;
  auto existing = variables_.end();
  for (auto it = variables_.begin(); it != variables_.end(); ++it) {
    if (it->Name == key && it->Guid == *guid) existing = it;
  }
  if (existing != variables_.end() && !Visible(*existing)) return EFI_WRITE_PROTECTED;

  // Deletion: no access attributes, or no data without an append.
  if (stored == 0 || (dataSize == 0 && !append)) {
    if (existing == variables_.end()) return EFI_NOT_FOUND;
    bool wasNonVolatile = existing->Attributes & EFI_VARIABLE_NON_VOLATILE;
    VARIABLE removed = std::move(*existing);
    auto at = variables_.erase(existing);
    if (wasNonVolatile && !Save()) {
      variables_.insert(at, std::move(removed));  // not deleted where it is kept: not deleted at all
      return EFI_DEVICE_ERROR;
    }
    return EFI_SUCCESS;
  }
  if (existing != variables_.end() && existing->Attributes != stored) return EFI_INVALID_PARAMETER;
  if (append && dataSize == 0) return EFI_SUCCESS;

  const UINT8* bytes = static_cast<const UINT8*>(data);
  std::vector<UINT8> newData;
  if (append && existing != variables_.end()) newData = existing->Data;
  newData.insert(newData.end(), bytes, bytes + dataSize);
  UINTN size = (length + 1) * sizeof(CHAR16) + newData.size();
  if (size > MaximumVariableSize) return EFI_OUT_OF_RESOURCES;
  if (stored & EFI_VARIABLE_NON_VOLATILE) {
    UINTN others = NonVolatileBytes();
    if (existing != variables_.end()) others -= (existing->Name.size() + 1) * sizeof(CHAR16) + existing->Data.size();
    if (others + size > MaximumStorageSize) return EFI_OUT_OF_RESOURCES;
  }
  // A change the file does not take is not made: the variables stay as the store has them.
  std::vector<UINT8> oldData;
  bool created = existing == variables_.end();
  if (!created) {
    oldData = std::move(existing->Data);
    existing->Data = std::move(newData);
  } else {
    variables_.push_back(VARIABLE{std::u16string(key), *guid, stored, std::move(newData)});
  }
  if ((stored & EFI_VARIABLE_NON_VOLATILE) && !Save()) {
    if (created) {
      variables_.pop_back();
    } else {
      existing->Data = std::move(oldData);
    }
    return EFI_DEVICE_ERROR;
  }
  return EFI_SUCCESS;
}

EFI_STATUS VariableService::QueryVariableInfo(UINT32 attributes, UINT64* maximumStorage, UINT64* remainingStorage,
                                              UINT64* maximumSize) {
  if (maximumStorage == nullptr || remainingStorage == nullptr || maximumSize == nullptr) return EFI_INVALID_PARAMETER;
  // Authenticated bits pass this test so that the one further down can answer them with
  // EFI_UNSUPPORTED.
  if (attributes == 0 || (attributes & ~(SupportedAttributes | AuthenticatedAttributes))) return EFI_INVALID_PARAMETER;
  if ((attributes & EFI_VARIABLE_RUNTIME_ACCESS) && !(attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS)) {
    return EFI_INVALID_PARAMETER;
  }
  if (attributes & AuthenticatedAttributes) return EFI_UNSUPPORTED;
  *maximumStorage = MaximumStorageSize;
  *remainingStorage = (attributes & EFI_VARIABLE_NON_VOLATILE) ? MaximumStorageSize - NonVolatileBytes()
                                                               : MaximumStorageSize;
  *maximumSize = MaximumVariableSize;
  return EFI_SUCCESS;
}

void VariableService::Set(std::u16string_view name, const EFI_GUID& guid, UINT32 attributes, std::vector<UINT8> data) {
  for (VARIABLE& variable : variables_) {
    if (variable.Name == name && variable.Guid == guid) {
      variable.Attributes = attributes;
      variable.Data = std::move(data);
      if (attributes & EFI_VARIABLE_NON_VOLATILE) (void)Save();
      return;
    }
  }
  variables_.push_back(VARIABLE{std::u16string(name), guid, attributes, std::move(data)});
  if (attributes & EFI_VARIABLE_NON_VOLATILE) (void)Save();
}

// ---------------------------------------------------------------------------------------------------------------
// The backing file.

void VariableService::Load() {
  std::vector<UINT8> bytes;
  if (!ReadRegularFile(file_, &bytes)) {
    if (errno == ENOENT) return;  // no store yet: it is made at the first non-volatile write
    throw std::runtime_error("host platform: variable file " + file_ + " cannot be read: " + Errno());
  }
  std::string why;
  std::optional<std::vector<VARIABLE>> variables = ParseStore(bytes, &why);
  if (!variables) {
    throw std::runtime_error("host platform: variable file " + file_ + " is damaged (" + why +
                             "); it is left as it is");
  }
  variables_ = std::move(*variables);
}

bool VariableService::Save() {
  if (file_.empty()) return true;
  std::string out(FileMagic, sizeof(FileMagic));
  for (const VARIABLE& variable : variables_) {
    if (!(variable.Attributes & EFI_VARIABLE_NON_VOLATILE)) continue;
    out.append(reinterpret_cast<const char*>(&variable.Guid), sizeof(EFI_GUID));
    PutU32(out, variable.Attributes);
    PutU32(out, static_cast<UINT32>((variable.Name.size() + 1) * sizeof(CHAR16)));
    PutU32(out, static_cast<UINT32>(variable.Data.size()));
    out.append(reinterpret_cast<const char*>(variable.Name.c_str()), (variable.Name.size() + 1) * sizeof(CHAR16));
    out.append(reinterpret_cast<const char*>(variable.Data.data()), variable.Data.size());
  }
  // Written beside and renamed over, so a crash mid-write leaves the old store whole.
  std::string temporary = file_ + ".new";
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    if (file) file.write(out.data(), static_cast<std::streamsize>(out.size()));
    if (file) file.flush();
    if (!file) {
      saveError_ = "cannot write " + temporary + ": " + Errno();
      unlink(temporary.c_str());
      return false;
    }
  }
  if (std::rename(temporary.c_str(), file_.c_str()) != 0) {
    saveError_ = "cannot replace " + file_ + ": " + Errno();
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace host

// velinet-host's --setup: the host platform's console mirrored to a real terminal (ANSI cursor moves and
// colours, redrawn whenever the screen changed) and the terminal's keys (arrow, function and escape
// sequences decoded) fed to ConIn, while the form browser shows the interface's form.
#include "Apps/VelinetHost/Setup.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Platform/Host/Hii.h"
#include "Uefi/HiiConfigAccess.h"
#include "Uefi/SimpleText.h"

namespace apps {
namespace {

// The terminal in raw mode while it lives.
class RawTerminal {
 public:
  RawTerminal() {
    if (tcgetattr(0, &saved_) != 0) return;
    termios raw = saved_;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
    raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR);
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    active_ = tcsetattr(0, TCSANOW, &raw) == 0;
  }
  ~RawTerminal() {
    if (active_) tcsetattr(0, TCSANOW, &saved_);
  }

 private:
  termios saved_ = {};
  bool active_ = false;
};

// ANSI colour numbers of the UEFI text colours 0 to 7 (black, blue, green, cyan, red, magenta, brown, grey).
constexpr int AnsiColour[8] = {0, 4, 2, 6, 1, 5, 3, 7};

std::string Sgr(UINTN attribute) {
  const UINTN foreground = attribute & 0x0F;
  const UINTN background = (attribute >> 4) & 0x07;
  return "\x1b[0;" + std::to_string((foreground >= 8 ? 90 : 30) + AnsiColour[foreground & 7]) + ";" +
         std::to_string(40 + AnsiColour[background]) + "m";
}

// Mirrors ConOut's screen to standard output when it changed, and decodes standard input into keys.
class TerminalMirror {
 public:
  explicit TerminalMirror(host::Platform& platform) : platform_(platform) {}

  // One idle turn: true when keys were queued.
  bool Turn() {
    Render();
    return ReadKeys();
  }

 private:
  void Render() {
    host::TextOutput& out = platform_.Console().Out();
    std::vector<std::string> rows = out.Screen();
    std::vector<UINTN> attributes;
    for (UINTN row = 0; row < out.RowsCount(); ++row) {
      for (UINTN column = 0; column < out.Columns(); ++column) attributes.push_back(out.AttributeAt(column, row));
    }
    if (rows == lastRows_ && attributes == lastAttributes_) return;
    std::string frame = "\x1b[?25l\x1b[H";
    for (UINTN row = 0; row < out.RowsCount(); ++row) {
      frame += "\x1b[" + std::to_string(row + 1) + ";1H";
      UINTN current = ~UINTN{0};
      const std::string& text = rows[row];
      for (UINTN column = 0; column < out.Columns(); ++column) {
        // The rows of a browser are ASCII; anything else shows as a blank.
        const UINTN attribute = attributes[row * out.Columns() + column];
        if (attribute != current) frame += Sgr(current = attribute);
        char character = column < text.size() ? text[column] : ' ';
        frame += (character >= 0x20 && character < 0x7F) ? character : ' ';
      }
    }
    frame += "\x1b[0m";
    (void)!write(1, frame.data(), frame.size());
    lastRows_ = std::move(rows);
    lastAttributes_ = std::move(attributes);
  }

  void Queue(UINT16 scan, CHAR16 character) { platform_.Console().QueueKey(scan, character); }

  bool ReadKeys() {
    char bytes[64];
    ssize_t count = read(0, bytes, sizeof(bytes));
    const auto now = std::chrono::steady_clock::now();
    if (count > 0) {
      pending_.append(bytes, static_cast<size_t>(count));
      lastInput_ = now;
    }
    bool queued = false;
    while (!pending_.empty()) {
      const unsigned char first = static_cast<unsigned char>(pending_[0]);
      if (first != 0x1b) {
        if (first == '\r' || first == '\n') {
          Queue(SCAN_NULL, CHAR_CARRIAGE_RETURN);
        } else if (first == 0x7f || first == 0x08) {
          Queue(SCAN_NULL, CHAR_BACKSPACE);
        } else if (first >= 0x20 && first < 0x7f) {
          Queue(SCAN_NULL, first);
        }
        pending_.erase(0, 1);
        queued = true;
        continue;
      }
      // An escape sequence: "ESC [ <final>" or "ESC [ <digits> ~" (or ESC O for the keypad's arrows); a lone
      // ESC, once nothing followed it for a moment, is the Esc key.
      if (pending_.size() == 1) {
        if (now - lastInput_ < std::chrono::milliseconds(50)) break;
        Queue(SCAN_ESC, 0);
        pending_.clear();
        queued = true;
        break;
      }
      if (pending_[1] != '[' && pending_[1] != 'O') {
        Queue(SCAN_ESC, 0);
        pending_.erase(0, 1);
        queued = true;
        continue;
      }
      size_t end = 2;
      while (end < pending_.size() && ((pending_[end] >= '0' && pending_[end] <= '9') || pending_[end] == ';')) ++end;
      if (end == pending_.size()) {
        if (now - lastInput_ < std::chrono::milliseconds(50)) break;
        pending_.clear();  // a sequence that never ended
        break;
      }
      const std::string sequence = pending_.substr(1, end);
      pending_.erase(0, end + 1);
      static const struct {
        const char* Sequence;
        UINT16 Scan;
      } keys[] = {{"[A", SCAN_UP},    {"[B", SCAN_DOWN},   {"[C", SCAN_RIGHT},  {"[D", SCAN_LEFT},
                  {"OA", SCAN_UP},    {"OB", SCAN_DOWN},   {"OC", SCAN_RIGHT},  {"OD", SCAN_LEFT},
                  {"[H", SCAN_HOME},  {"[F", SCAN_END},    {"[21~", SCAN_F10},  {"[3~", SCAN_DELETE},
                  {"[5~", SCAN_PAGE_UP}, {"[6~", SCAN_PAGE_DOWN}};
      for (const auto& key : keys) {
        if (sequence == key.Sequence) {
          Queue(key.Scan, 0);
          queued = true;
        }
      }
    }
    return queued;
  }

  host::Platform& platform_;
  std::vector<std::string> lastRows_;
  std::vector<UINTN> lastAttributes_;
  std::string pending_;
  std::chrono::steady_clock::time_point lastInput_;
};

// The HII handle of the form whose driver handle lies below the controller (its device path begins with the
// controller's).
EFI_HII_HANDLE FormOf(host::Platform& platform, host::HiiService& hii, EFI_HANDLE controller) {
  EFI_BOOT_SERVICES* bs = platform.BootServices();
  EFI_HII_DATABASE_PROTOCOL* database = hii.Database();
  VOID* controllerPath = nullptr;
  if (bs->HandleProtocol(controller, &gEfiDevicePathProtocolGuid, &controllerPath) != EFI_SUCCESS) return nullptr;
  const auto* prefix = static_cast<const UINT8*>(controllerPath);
  size_t prefixSize = 0;
  while (!(prefix[prefixSize] == END_DEVICE_PATH_TYPE && prefix[prefixSize + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE)) {
    prefixSize += prefix[prefixSize + 2] | prefix[prefixSize + 3] << 8;
  }
  for (EFI_HII_HANDLE handle : hii.Handles()) {
    EFI_HANDLE driver = nullptr;
    VOID* path = nullptr;
    const host::HiiService::PACKAGE_LIST* list = hii.Find(handle);
    bool forms = false;
    for (const auto& package : list->Packages) forms = forms || package.Type == EFI_HII_PACKAGE_FORMS;
    if (!forms || database->GetPackageListHandle(database, handle, &driver) != EFI_SUCCESS || driver == nullptr ||
        bs->HandleProtocol(driver, &gEfiDevicePathProtocolGuid, &path) != EFI_SUCCESS) {
      continue;
    }
    if (std::memcmp(path, prefix, prefixSize) == 0) return handle;
  }
  return nullptr;
}

}  // namespace

bool RunSetup(host::Platform& platform, EFI_HANDLE controller) {
  host::HiiService& hii = host::InstallHii(platform);
  EFI_HII_HANDLE form = FormOf(platform, hii, controller);
  if (form == nullptr) {
    std::fprintf(stderr, "velinet-host: the interface has no configuration form\n");
    return false;
  }
  EFI_BROWSER_ACTION_REQUEST request = EFI_BROWSER_ACTION_REQUEST_NONE;
  EFI_STATUS status;
  {
    RawTerminal raw;
    (void)fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK);
    TerminalMirror mirror(platform);
    UINT64 idle = platform.Events().AddIdleHandler([&mirror] { return mirror.Turn(); });
    EFI_FORM_BROWSER2_PROTOCOL* browser = hii.FormBrowser();
    status = browser->SendForm(browser, &form, 1, nullptr, 0, nullptr, &request);
    platform.Events().RemoveIdleHandler(idle);
    mirror.Turn();
    (void)fcntl(0, F_SETFL, fcntl(0, F_GETFL) & ~O_NONBLOCK);
    const char* reset = "\x1b[0m\x1b[2J\x1b[H\x1b[?25h";
    (void)!write(1, reset, std::strlen(reset));
  }
  if (status != EFI_SUCCESS) {
    std::fprintf(stderr, "velinet-host: the form browser did not open the form (status 0x%llx)\n",
                 static_cast<unsigned long long>(status));
    return false;
  }
  std::printf("velinet-host: setup %s\n", request == EFI_BROWSER_ACTION_REQUEST_SUBMIT ? "saved" : "left without saving");
  std::fflush(stdout);
  return true;
}

}  // namespace apps

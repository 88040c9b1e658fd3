// velinet-host's options: the input is the argument vector, its arguments separated by NUL bytes. Every
// line is read or refused with a message; a line read as sound has what the program relies on.
#include <cstdlib>
#include <string>
#include <vector>

#include "Apps/VelinetHost/Options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> arguments(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      arguments.emplace_back();
    } else {
      arguments.back() += static_cast<char>(data[i]);
    }
  }
  apps::OPTIONS options;
  std::string message;
  apps::PARSED parsed = apps::ParseOptions(arguments, &options, &message);
  if (parsed == apps::PARSED::Refused && message.empty()) std::abort();
  if (parsed == apps::PARSED::Run) {
    if (options.Interface.empty()) std::abort();
    if (options.Dhcp && !options.Addresses.empty()) std::abort();
    if (options.Raw && options.Addresses.empty()) std::abort();
    for (const auto& station : options.Addresses) (void)apps::NotSentBecause(0x8000000000000011ull, options, station);
  }
  return 0;
}

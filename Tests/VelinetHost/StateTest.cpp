// velinet-host's --state file: each fault is said in one line and ends the program before anything starts
// (the interface, named so that it does not exist, is never reached), and the file is left as it was. An
// empty file is a new store: the program goes on (to the missing interface).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

std::string Contents(const std::string& file) {
  if (!std::filesystem::is_regular_file(file)) return "";
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The program's output (standard output and error together) and its exit status.
std::string RunHost(const std::string& arguments, int* status) {
  std::string output;
  FILE* pipe = popen((std::string(VELINET_HOST) + " " + arguments + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return "cannot run";
  char buffer[4096];
  size_t got;
  while ((got = fread(buffer, 1, sizeof(buffer), pipe)) != 0) output.append(buffer, got);
  int result = pclose(pipe);
  *status = WIFEXITED(result) ? WEXITSTATUS(result) : -1;
  return output;
}

TEST(VelinetHostState, EachBadStateFileIsSaidInOneLineBeforeAnythingStarts) {
  const std::string dir = testing::TempDir() + "velinet-host-state-" + std::to_string(getpid());
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  auto write = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(dir + "/" + name, std::ios::binary) << bytes;
    return dir + "/" + name;
  };
  // A store of one variable, as the host platform writes it, cut short.
  std::string record = std::string(16, '\x11') + std::string("\x07\0\0\0", 4) + std::string("\x04\0\0\0", 4) +
                       std::string("\x02\0\0\0", 4) + std::string("A\0\0\0", 4) + "xy";
  std::string store = "HPVARS01" + record;
  ASSERT_EQ(mkdir((dir + "/a-directory").c_str(), 0700), 0);
  struct CASE {
    std::string File;
    std::string Says;
  } cases[] = {
      {write("damaged", "not a store at all"), "is damaged (no variable-file magic); it is left as it is"},
      {write("truncated", store.substr(0, store.size() - 1)), "is damaged (bad record sizes at byte 8); it is left as it is"},
      {dir + "/a-directory", "is a directory"},
      {dir + "/missing/vars", "cannot be made: the directory " + dir + "/missing does not exist"},
      {"/proc/velinet-host-vars", "cannot be written in /proc: "},
      {"/dev/null", "is not a regular file"},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.File);
    std::string before = Contents(c.File);
    int status = 0;
    std::string output = RunHost("--interface velinet-none0 --address 10.80.0.1/24 --state " + c.File, &status);
    EXPECT_NE(status, 0);
    EXPECT_EQ(output.rfind("velinet-host: --state " + c.File + " " + c.Says, 0), 0u) << output;
    EXPECT_EQ(output.find('\n'), output.size() - 1) << "more than one line:\n" << output;
    EXPECT_EQ(Contents(c.File), before);
  }
  // An empty file and a sound store are taken: the program goes on to the interface, which does not exist,
  // and the files are as they were.
  for (const std::string& file : {write("empty", ""), write("sound", store)}) {
    SCOPED_TRACE(file);
    std::string before = Contents(file);
    int status = 0;
    std::string output = RunHost("--interface velinet-none0 --state " + file, &status);
    EXPECT_NE(status, 0);
    EXPECT_EQ(output.find("--state"), std::string::npos) << output;
    EXPECT_EQ(output.rfind("velinet-host: ", 0), 0u) << output;
    EXPECT_EQ(output.find("terminate called"), std::string::npos) << output;
    EXPECT_EQ(Contents(file), before);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace

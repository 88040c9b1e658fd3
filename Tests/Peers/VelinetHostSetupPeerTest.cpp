// velinet-host --setup through a terminal, as a person uses it: tmux runs the program, the test types into
// the setup browser (send-keys) and reads the screen (capture-pane). The static address, mask, gateway
// and two DNS servers saved there are in force at once (Linux pings the new address) and stored (a
// restart from the same variables file answers on it again).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "Tests/Peers/Namespaces.h"

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A tmux session of 80x25 running one command, killed at the end.
class Terminal {
 public:
  explicit Terminal(std::string name) : name_(std::move(name)) {}
  ~Terminal() { peers::Run("tmux kill-session -t " + name_ + " 2>/dev/null"); }

  bool Start(const std::string& command, std::string* error) {
    int status = 0;
    *error = peers::Run("tmux new-session -d -s " + name_ + " -x 80 -y 25 '" + command + "'", &status);
    return status == 0;
  }
  std::string Screen() const { return peers::Run("tmux capture-pane -p -t " + name_); }
  void Keys(const std::string& keys) { peers::Run("tmux send-keys -t " + name_ + " " + keys); }
  void Type(const std::string& text) { peers::Run("tmux send-keys -t " + name_ + " -l '" + text + "'"); }
  // Waits until the screen shows the text; false after the time given.
  bool WaitFor(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Screen().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  std::string name_;
};

TEST(VelinetHostSetupPeerTest, TheFormSetsAStaticConfigurationThatIsInForceAndStoredAcrossARestart) {
  peers::VethPair pair;
  std::string error;
  ASSERT_TRUE(pair.Make("10.93.0.2/24", &error)) << error;
  const std::string base = "/tmp/velinet-setup-" + std::to_string(getpid());
  const std::string state = base + ".vars";
  const std::string log = base + ".log";
  struct REMOVE {
    std::string A, B, C;
    ~REMOVE() {
      std::remove(A.c_str());
      std::remove(B.c_str());
      std::remove(C.c_str());
    }
  } remove{state, log, base + ".restart"};
  const std::string program = std::string(VELINET_HOST) + " --interface " + pair.OurDevice() + " --netns " +
                              pair.OurNamespace() + " --state " + state;

  Terminal terminal("velinet-setup-" + std::to_string(getpid()));
  ASSERT_TRUE(terminal.Start(program + " --setup 2>" + log + "; echo velinet-host exited $?; sleep 60", &error))
      << error;
  ASSERT_TRUE(terminal.WaitFor("IPv4 Network Configuration")) << terminal.Screen() << ReadAll(log);

  // Nothing is stored yet: the interface is not configured, and only the switch and the action show.
  std::string screen = terminal.Screen();
  EXPECT_NE(screen.find("Configured                            [ ]"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("Local IP Address"), std::string::npos) << screen;

  // Configured on, DHCP left off; then each text field: Down to it, Enter, the text, Enter.
  terminal.Keys("Enter");
  ASSERT_TRUE(terminal.WaitFor("Local IP Address")) << terminal.Screen();
  const struct {
    const char* Text;
    const char* Shown;
  } fields[] = {{"10.93.0.7", "[10.93.0.7]"},
                {"255.255.255.0", "[255.255.255.0]"},
                {"10.93.0.2", "[10.93.0.2]"},
                {"10.93.0.53 10.93.0.54", "[10.93.0.53 10.93.0.54]"}};
  terminal.Keys("Down");
  for (const auto& field : fields) {
    terminal.Keys("Down Enter");
    terminal.Type(field.Text);
    terminal.Keys("Enter");
    ASSERT_TRUE(terminal.WaitFor(field.Shown)) << terminal.Screen();
  }
  screen = terminal.Screen();
  EXPECT_NE(screen.find("Configured                            [X]"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Enable DHCP                           [ ]"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Local NetMask                         [255.255.255.0]"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Local Gateway                         [10.93.0.2]"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Save Changes and Exit"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Enter DNS Servers in dotted-decimal notation."), std::string::npos) << screen;

  // Save Changes and Exit: the configuration is in force, and Linux reaches the new address.
  terminal.Keys("Down Enter");
  ASSERT_TRUE(terminal.WaitFor("velinet-host: ready on " + pair.OurDevice() + " at 10.93.0.7/255.255.255.0"))
      << terminal.Screen() << ReadAll(log);
  EXPECT_NE(terminal.Screen().find("velinet-host: setup saved"), std::string::npos);
  int status = 0;
  std::string ping = pair.InPeer("ping -c 3 -i 0.3 -W 2 10.93.0.7", &status);
  EXPECT_EQ(status, 0) << ping;
  EXPECT_NE(ping.find("3 received"), std::string::npos) << ping;
  terminal.Keys("C-c");
  ASSERT_TRUE(terminal.WaitFor("velinet-host exited 0")) << terminal.Screen() << ReadAll(log);
  std::string errors = ReadAll(log);
  EXPECT_EQ(errors.find("ASSERT"), std::string::npos) << errors;

  // A restart from the variables file alone puts the stored configuration in force again.
  const std::string restart = base + ".restart";
  std::thread again([&] { peers::Run(program + " --seconds 6 >" + restart + " 2>&1"); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ReadAll(restart).find("ready on") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(ReadAll(restart).find("ready on " + pair.OurDevice() + " at 10.93.0.7/255.255.255.0"), std::string::npos)
      << ReadAll(restart);
  ping = pair.InPeer("ping -c 2 -i 0.3 -W 2 10.93.0.7", &status);
  EXPECT_EQ(status, 0) << ping;
  again.join();
}

}  // namespace

// velinet-host against the Linux stack: the program puts Velinet on our end of a veth pair with a station
// address of its own child; Linux pings it (and is answered), and it pings Linux through its child's
// transmit and receive tokens.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "Tests/Peers/Dnsmasq.h"
#include "Tests/Peers/Namespaces.h"

// Runs velinet-host as a separate process and judges it from outside: by its exit status, by the
// text it prints, and by what Linux tools in another network namespace send, receive or capture. A
// test usually makes a veth pair, starts captures or servers that must see the first packets,
// starts the program, and waits for its "ready" line before any traffic goes to it. Program owns
// the child and its log file; Started joins it to a fresh pair; Network builds the larger bridged
// layout for the redirect test. Every wait has a time limit, so a program that hangs fails the
// test instead of blocking it. Clean-up hangs on destructors, because a failed ASSERT returns from
// the test at once.
extern char** environ;

namespace {

// A file that cannot be opened reads as an empty string, so callers that poll a log see "no text
// yet" rather than an error.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A child process with its output in a file, stopped (SIGTERM, then SIGKILL) if it is still running at the end.
class Program {
 public:
  // pid_ is above zero only while there is a child that has not been reaped, so a program already
  // collected by Wait or WaitFor is not signalled again.
  ~Program() {
    if (pid_ > 0) {
      // SIGTERM first, so velinet-host ends as at Ctrl-C and leaves nothing behind (its instance claim).
      kill(pid_, SIGTERM);
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      // Ended() also reaps the child and sets pid_ to -1, so the loop normally leaves nothing for
      // the SIGKILL step.
      while (!Ended() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      // Still positive only if the child outlived the ten seconds. SIGKILL cannot be caught, so
      // the waitpid after it may block without a time limit; it is needed so that no zombie stays
      // behind.
      if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
    // The log goes last, when the child that writes to it has ended. output_ is empty if Start was
    // not called, and then there is nothing to remove.
    if (!output_.empty()) std::remove(output_.c_str());
  }

  // The first argument is the program's path, taken as it is because posix_spawn does not search
  // PATH. No shell stands between, so pid_ is the program itself, signals reach it directly, and
  // arguments need no quoting. Start must come before WaitFor and Wait, which otherwise take the
  // program as already ended.
  bool Start(const std::vector<std::string>& arguments) {
    output_ = "/tmp/velinet-host-" + std::to_string(getpid()) + ".log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Standard error is made a copy of descriptor 1 after that one has been opened on the log. The
    // order matters: both then share one file offset, so messages from the two streams follow each
    // other instead of overwriting one another.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> argv;
    // argv only borrows the strings' storage, which is enough since the arguments outlive the
    // posix_spawn call. The const_cast is there because the interface takes char* without
    // promising const.
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    // posix_spawn returns the error number itself, with zero for success, so errno is not
    // consulted.
    int failed = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return failed == 0;
  }

  // Waits for the program to print the text (true) or to end or run out of time (false).
  bool WaitFor(const std::string& text, std::chrono::seconds limit) {
    // A steady clock, so a change of the system time neither shortens nor stretches the limit.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      // The whole log is read again on each round, so text printed before the call counts too; it
      // need not appear after it.
      if (Output().find(text) != std::string::npos) return true;
      // The program may print the text and exit between the read above and this check. Once it has
      // ended the log is complete, so one more read settles the answer.
      if (Ended()) return Output().find(text) != std::string::npos;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Waits for the program to end; its exit status, or -1 when it had to be killed.
  int Wait(std::chrono::seconds limit) {
    // May be called after WaitFor has already seen the end: Ended() then returns true at once and
    // the stored exit status is handed out.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Ended()) return exit_;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Past the limit the child gets SIGTERM and is waited for without a limit. pid_ is then
    // cleared, so the destructor does not signal a number that the kernel may have given to
    // another process.
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return -1;
  }

  // Holds standard output and standard error together, and still works after the program has
  // ended, until the destructor removes the file.
  std::string Output() const { return ReadAll(output_); }

  // Ctrl-C, as a person stops it.
  void Interrupt() {
    // The guard matters beyond tidiness: kill with a pid of -1 would send the signal to every
    // process the caller may signal.
    if (pid_ > 0) kill(pid_, SIGINT);
  }

 private:
  // The one place that notices a normal end without blocking. It reaps the child, so its exit
  // status can be fetched from the kernel just once and is kept in exit_ for later callers.
  bool Ended() {
    if (pid_ <= 0) return true;
    int status = 0;
    // With WNOHANG waitpid gives 0 while the child runs; an error gives -1. Both count as "not
    // ended", so the callers' time limits decide.
    if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
    // A child ended by a signal has no exit status and is reported as -1, the same value Wait
    // returns when it had to stop the child itself.
    exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    pid_ = -1;
    return true;
  }

  // Above zero from a successful start until the child is reaped, -1 before and after; the
  // signalling and waiting code tests this.
  pid_t pid_ = -1;
  // Meaningful once Ended() has reaped the child; -1 until then.
  int exit_ = -1;
  std::string output_;
};

TEST(VelinetHostPeerTest, LinuxPingsTheStationAndTheStationPingsLinux) {
  peers::VethPair pair;
  std::string error;
  ASSERT_TRUE(pair.Make("10.78.0.2/24", &error)) << error;
  Program program;
  // The run ends by itself through --seconds 6, so the test sends no signal. Its own three pings
  // and Linux's pings share those six seconds.
  ASSERT_TRUE(program.Start({VELINET_HOST, "--interface", pair.OurDevice(), "--netns", pair.OurNamespace(),
                             "--address", "10.78.0.1/24", "--ping", "10.78.0.2", "--count", "3", "--size", "2000",
                             "--seconds", "6"}));
  // Pinging before this line appears could meet an interface where nobody answers yet.
  ASSERT_TRUE(program.WaitFor("velinet-host: ready on ", std::chrono::seconds(10)))
      << program.Output();

  // Linux's pings, one of them fragmented both ways.
  int status = 0;
  std::string ping = pair.InPeer("ping -c 3 -i 0.3 -W 2 10.78.0.1", &status);
  EXPECT_EQ(status, 0) << ping;
  EXPECT_NE(ping.find("3 received"), std::string::npos) << ping;
  // ping counts the 8-byte ICMP header in its reply line, so -s 3000 is reported as 3008 bytes. At
  // an MTU of 1500 a fragment carries at most 1480 bytes of that, which makes three: 1480, 1480
  // and 48.
  std::string large = pair.InPeer("ping -c 1 -W 3 -s 3000 10.78.0.1", &status);
  EXPECT_EQ(status, 0) << large;
  EXPECT_NE(large.find("3008 bytes from 10.78.0.1"), std::string::npos) << large;

  // A zero status has to come from the program's own end; had Wait needed to stop it, the result
  // would be -1.
  EXPECT_EQ(program.Wait(std::chrono::seconds(20)), 0) << program.Output();
  std::string output = program.Output();
  // The same sum in the other direction: --size 2000 and 8 bytes of ICMP header give 2008.
  EXPECT_NE(output.find("2008 bytes from 10.78.0.2: icmp_seq=1"), std::string::npos) << output;
  EXPECT_NE(output.find("3 packets transmitted, 3 received"), std::string::npos) << output;
}

// With Linux's checksum offload left on, as users have it, and off: datagrams from the Linux stack reach the
// echo child with their checksums completed by the port, so none is dropped as damaged.
TEST(VelinetHostPeerTest, UdpToTheEchoChildComesBackByteForByteFragmentedOrNot) {
  // Each round has its own pair and its own program, so the datagram counts checked at the end
  // start from zero.
  for (peers::Offload offload : {peers::Offload::On, peers::Offload::Off}) {
    SCOPED_TRACE(offload == peers::Offload::On ? "checksum offload on" : "checksum offload off");
    peers::VethPair pair;
    std::string error;
    ASSERT_TRUE(pair.Make("10.79.0.2/24", &error, offload)) << error;
    Program program;
    ASSERT_TRUE(program.Start({VELINET_HOST, "--interface", pair.OurDevice(), "--netns", pair.OurNamespace(),
                               "--address", "10.79.0.1/24", "--seconds", "30"}));
    ASSERT_TRUE(program.WaitFor("velinet-host: ready on ", std::chrono::seconds(10))) << program.Output();
    // Each size goes out once and must come back whole; 65507 bytes is the largest UDP datagram.
    const std::string script =
        "import socket,sys\n"
        "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
        "s.settimeout(5)\n"
        "for n in (0,1,13,1472,8000,65507):\n"
        "  data=bytes((i*7+n)%256 for i in range(n))\n"
        "  s.sendto(data,('10.79.0.1',7))\n"
        "  back,peer=s.recvfrom(70000)\n"
        "  print(n,'same' if back==data and peer[0]=='10.79.0.1' and peer[1]==7 else 'different')\n";
    std::string path = "/tmp/velinet-udp-" + std::to_string(getpid()) + ".py";
    {
      // The inner block closes the stream, which flushes the script to disk before python3 opens
      // it.
      std::ofstream out(path);
      out << script;
    }
    int status = 0;
    // The script stops with an exception, and so a non-zero status, if an answer takes more than
    // its five seconds. A lost datagram therefore shows in the status as well as in a missing
    // line.
    std::string result = pair.InPeer("/usr/bin/python3 " + path, &status);
    std::remove(path.c_str());
    EXPECT_EQ(status, 0) << result << program.Output();
    // The sizes sit at edges. 1 and 13 are odd lengths, for which the Internet checksum pads a
    // byte. 1472 plus 8 bytes of UDP and 20 of IPv4 header is exactly 1500, the usual Ethernet
    // MTU, while 8000 must be fragmented there. 65507 is 65535 less the same 28 header bytes.
    for (const char* line : {"0 same", "1 same", "13 same", "1472 same", "8000 same", "65507 same"}) {
      EXPECT_NE(result.find(line), std::string::npos) << line << " not in:\n" << result;
    }
    // The summary is checked in the round without offload, right after the script, when the echo
    // child has moved just the script's six datagrams: 6 in, 6 out. The other round goes on to
    // send a seventh.
    if (offload == peers::Offload::Off) {
      // Ctrl-C ends it with what it moved, in one line.
      program.Interrupt();
      EXPECT_EQ(program.Wait(std::chrono::seconds(10)), 0) << program.Output();
      EXPECT_NE(program.Output().find("velinet-host: stopped at Ctrl-C: 6 datagrams in, 6 out, 0 errors (frames: "),
                std::string::npos)
          << program.Output();
      continue;
    }
    // The echo of a datagram whose socket closed at once finds no port on Linux: the port-unreachable about
    // our echo reaches the ICMP error child.
    std::string closed = pair.InPeer("/usr/bin/python3 -c \"import socket,time\n"
                                     "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                                     "s.bind(('10.79.0.2',4000))\n"
                                     "s.sendto(b'x',('10.79.0.1',7))\n"
                                     "s.close()\n"
                                     "time.sleep(1)\"", &status);
    // The 37 bytes awaited next add up as 8 of ICMP header, 20 of the quoted IPv4 header, 8 of UDP
    // header and 1 of data, the single x sent above.
    EXPECT_EQ(status, 0) << closed;
    // The whole message: its head, the header of our echo and the echo's UDP header and one byte.
    EXPECT_TRUE(program.WaitFor(
        "velinet-host: ICMP error type 3 code 3 from 10.79.0.2 about a datagram to 10.79.0.2 (37 bytes)",
        std::chrono::seconds(5)))
        << program.Output();
    // Ctrl-C stops it cleanly: every child destroyed, the driver unloaded, nothing left allocated.
    program.Interrupt();
    EXPECT_EQ(program.Wait(std::chrono::seconds(10)), 0) << program.Output();
    // This line must be absent; a zero exit status alone would not show that the memory was given
    // back.
    EXPECT_EQ(program.Output().find("memory still allocated"), std::string::npos) << program.Output();
  }
}

TEST(VelinetHostPeerTest, SaysClearlyWhatItCannotUse) {
  struct CASE {
    std::vector<std::string> Arguments;
    const char* Says;
  } cases[] = {
      {{"--interface", "velinet-none0", "--address", "10.80.0.1/24"},
       "velinet-host: there is no interface velinet-none0"},
      {{"--interface", "lo", "--address", "10.80.0.1"}, "velinet-host: --address wants A.B.C.D/LEN"},
      {{"--interface", "lo", "--address", "10.80.0.0/24"}, "cannot be used as a station address"},
      {{"--interface", "lo", "--address", "224.0.0.5/24"}, "cannot be used as a station address"},
      {{"--address", "10.80.0.1/24"}, "usage: velinet-host"},
  };
  for (const CASE& c : cases) {
    std::vector<std::string> arguments = {VELINET_HOST};
    arguments.insert(arguments.end(), c.Arguments.begin(), c.Arguments.end());
    Program program;
    ASSERT_TRUE(program.Start(arguments));
    // Any status but zero passes here, -1 included, so it is the message checked next that ties
    // each failure to its cause.
    EXPECT_NE(program.Wait(std::chrono::seconds(10)), 0) << c.Says;
    EXPECT_NE(program.Output().find(c.Says), std::string::npos) << program.Output();
  }
  Program help;
  ASSERT_TRUE(help.Start({VELINET_HOST, "--help"}));
  // Asking for help is a success, unlike the last case above, which also shows the usage but must
  // not end with zero.
  EXPECT_EQ(help.Wait(std::chrono::seconds(10)), 0);
  EXPECT_NE(help.Output().find("--interface IFNAME"), std::string::npos) << help.Output();
}

// velinet-host on our end of a fresh pair, started with the arguments after the interface, ready.
class Started {
 public:
  // A constructor cannot use gtest's ASSERT macros, because they return from the function.
  // Failures are recorded with EXPECT and kept in two flags, so the test must ask Ready() in an
  // ASSERT of its own before it uses the pair or the program.
  Started(const std::string& peerAddress, std::vector<std::string> arguments) {
    std::string error;
    made_ = pair_.Make(peerAddress, &error);
    EXPECT_TRUE(made_) << error;
    // Without a pair there are no device names to pass on; ready_ stays false and the program is
    // not started.
    if (!made_) return;
    std::vector<std::string> all = {VELINET_HOST, "--interface", pair_.OurDevice(), "--netns", pair_.OurNamespace()};
    all.insert(all.end(), arguments.begin(), arguments.end());
    // The wait is skipped when the start itself failed. Ten seconds is the limit for the "ready"
    // line.
    ready_ = program_.Start(all) && program_.WaitFor("velinet-host: ready on ", std::chrono::seconds(10));
    EXPECT_TRUE(ready_) << program_.Output();
  }
  bool Ready() const { return made_ && ready_; }
  peers::VethPair& Pair() { return pair_; }
  Program& Host() { return program_; }

 private:
  // Declared before program_ and so destroyed after it: the program is stopped while the interface
  // it runs on still exists.
  peers::VethPair pair_;
  Program program_;
  bool made_ = false;
  bool ready_ = false;
};

// Both addresses must be answered with one and the same MAC, as they are two stations on one
// controller, not two network cards.
TEST(VelinetHostPeerTest, TwoStationAddressesOnOneControllerBothAnswer) {
  Started run("10.81.0.2/24", {"--address", "10.81.0.1/24", "--address", "10.81.0.3/24", "--seconds", "30"});
  ASSERT_TRUE(run.Ready());
  for (const char* address : {"10.81.0.1", "10.81.0.3"}) {
    int status = 0;
    // arping asks for the address by ARP alone, so a failure here separates address resolution
    // from the ICMP answer tested by the ping below.
    std::string arping = run.Pair().InPeer("arping -c 1 -w 3 -I " + run.Pair().PeerDevice() + " " + address, &status);
    EXPECT_EQ(status, 0) << arping;
    EXPECT_NE(arping.find("Unicast reply from " + std::string(address) + " [02:00:00:00:76:01]"), std::string::npos)
        << arping;
    std::string ping = run.Pair().InPeer(std::string("ping -c 1 -W 3 ") + address, &status);
    EXPECT_EQ(status, 0) << ping;
  }
}

TEST(VelinetHostPeerTest, AJoinedGroupsDatagramsReachTheChildAndTheMembershipShowsOnTheWire) {
  peers::VethPair pair;
  std::string error;
  ASSERT_TRUE(pair.Make("10.82.0.2/24", &error)) << error;
  peers::Capture capture;
  // The capture has to run before the program does, since the membership report goes out when the
  // group is joined, possibly before "ready" is printed.
  ASSERT_TRUE(capture.Start(pair.PeerNamespace(), pair.PeerDevice(), "igmp", &error)) << error;
  Program program;
  ASSERT_TRUE(program.Start({VELINET_HOST, "--interface", pair.OurDevice(), "--netns", pair.OurNamespace(),
                             "--address", "10.82.0.1/24", "--join", "239.1.2.3", "--seconds", "30"}));
  ASSERT_TRUE(program.WaitFor("velinet-host: ready on ", std::chrono::seconds(10))) << program.Output();
  int status = 0;
  std::string route = pair.InPeer("ip route add 224.0.0.0/4 dev " + pair.PeerDevice(), &status);
  ASSERT_EQ(status, 0) << route;
  std::string result = pair.InPeer(
      "/usr/bin/python3 -c \"import socket\n"
      "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
      "s.setsockopt(socket.IPPROTO_IP,socket.IP_MULTICAST_IF,socket.inet_aton('10.82.0.2'))\n"
      "s.settimeout(5)\n"
      "s.sendto(b'to the group',('239.1.2.3',7))\n"
      "back,peer=s.recvfrom(100)\n"
      "print(back.decode(),peer[0])\"",
      &status);
  EXPECT_EQ(status, 0) << result << program.Output();
  EXPECT_NE(result.find("to the group 10.82.0.1"), std::string::npos) << result;
  // Leaving the group is part of the program's shutdown, so it has to end before the capture is
  // stopped.
  program.Interrupt();
  EXPECT_EQ(program.Wait(std::chrono::seconds(10)), 0) << program.Output();
  // Gives the capture a moment to pick up and write the last packet, the leave message, before it
  // is stopped.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  capture.Stop();
  std::string text = capture.Text();
  size_t report = text.find("igmp v2 report 239.1.2.3");
  EXPECT_NE(report, std::string::npos) << text;
  // The search begins at the report, so a leave message counts only if it follows the join. If no
  // report was found it begins at 0, because npos is not a usable start; the check above has then
  // failed already.
  EXPECT_NE(text.find("igmp leave 239.1.2.3", report == std::string::npos ? 0 : report), std::string::npos) << text;
}

// An echo request that cannot go out is said in words with its cause: no ARP reply (given up by ARP, or
// by the request's transmit timeout), or no route off the link; the statistics count only what went out.
TEST(VelinetHostPeerTest, AnEchoRequestThatCannotGoOutSaysWhy) {
  struct CASE {
    std::vector<std::string> Arguments;
    const char* Says;
  } cases[] = {
      {{"--ping", "10.83.0.99", "--count", "1", "--transmit-timeout", "2"},
       "velinet-host: echo request icmp_seq=1 not sent: Aborted: not sent within the --transmit-timeout of 2 s (no "
       "ARP reply from 10.83.0.99 in that time)"},
      {{"--ping", "10.83.0.99", "--count", "1"},
       "velinet-host: echo request icmp_seq=1 not sent: No mapping: no ARP reply from 10.83.0.99"},
      {{"--ping", "10.99.0.1", "--count", "1"},
       "velinet-host: echo request icmp_seq=1 not sent: Not Found: no route to 10.99.0.1 (it is off the link and "
       "there is no --gateway)"},
  };
  // A new pair for each case, so no ARP state and no captured packet is carried from one to the
  // next.
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.Says);
    peers::VethPair pair;
    std::string error;
    ASSERT_TRUE(pair.Make("10.83.0.2/24", &error)) << error;
    peers::Capture capture;
    ASSERT_TRUE(capture.Start(pair.PeerNamespace(), pair.PeerDevice(), "arp", &error)) << error;
    std::vector<std::string> arguments = {VELINET_HOST, "--interface", pair.OurDevice(), "--netns",
                                          pair.OurNamespace(), "--address", "10.83.0.1/24"};
    arguments.insert(arguments.end(), c.Arguments.begin(), c.Arguments.end());
    Program program;
    ASSERT_TRUE(program.Start(arguments));
    // Exactly 1, the program's own failure status, which also tells a reported failure from a run
    // that Wait had to stop with -1.
    EXPECT_EQ(program.Wait(std::chrono::seconds(30)), 1) << program.Output();
    EXPECT_NE(program.Output().find(c.Says), std::string::npos) << program.Output();
    EXPECT_NE(program.Output().find("0 packets transmitted, 0 received, 1 not sent"), std::string::npos)
        << program.Output();
    // The causes must be put in words; a bare status number in the output fails the test.
    EXPECT_EQ(program.Output().find("status 0x"), std::string::npos) << program.Output();
    capture.Stop();
    // Arguments[1] is the address after --ping. For the on-link one the wire must show that ARP
    // really asked, so the message about a missing reply is not just a claim.
    if (c.Arguments[1] == "10.83.0.99") {
      EXPECT_NE(capture.Text().find("Request who-has 10.83.0.99 tell 10.83.0.1"), std::string::npos) << capture.Text();
    }
  }
}

TEST(VelinetHostPeerTest, ARawDataDatagramLeavesWithTheUsersHeader) {
  peers::VethPair pair;
  std::string error;
  ASSERT_TRUE(pair.Make("10.84.0.2/24", &error)) << error;
  peers::Capture capture;
  ASSERT_TRUE(capture.Start(pair.PeerNamespace(), pair.PeerDevice(), "icmp", &error)) << error;
  Program program;
  ASSERT_TRUE(program.Start({VELINET_HOST, "--interface", pair.OurDevice(), "--netns", pair.OurNamespace(),
                             "--address", "10.84.0.1/24", "--ping", "10.84.0.2", "--count", "1", "--raw", "on",
                             "--ttl", "33", "--tos", "16"}));
  // Linux answers only a datagram whose header checksum is right.
  EXPECT_EQ(program.Wait(std::chrono::seconds(20)), 0) << program.Output();
  EXPECT_NE(program.Output().find("1 packets transmitted, 1 received"), std::string::npos) << program.Output();
  capture.Stop();
  // The saved capture is read a second time with -v, since tcpdump prints tos, ttl, id and flags
  // only then. The 16 given to --tos appears in hexadecimal as 0x10.
  std::string verbose = peers::Run("tcpdump -r " + capture.File() + " -n -v");
  EXPECT_NE(verbose.find("tos 0x10, ttl 33, id 16897, offset 0, flags [DF], proto ICMP (1)"), std::string::npos)
      << verbose;
}

// Shell commands run in order, and the namespaces they name deleted at the end whatever happened.
class Network {
 public:
  explicit Network(std::vector<std::string> namespaces) : namespaces_(std::move(namespaces)) {}
  // Runs over all the names even if Make stopped halfway; deleting a namespace that was not
  // created just fails, and the result is ignored. The virtual links inside go with their
  // namespace.
  ~Network() {
    for (const std::string& name : namespaces_) peers::Run("ip netns del " + name);
  }
  // Stops at the first step that fails, as later steps build on earlier ones, and puts that
  // command and its output in *error. On success *error is left as it was.
  bool Make(const std::vector<std::string>& steps, std::string* error) {
    for (const std::string& step : steps) {
      int status = 0;
      std::string output = peers::Run(step, &status);
      if (status != 0) {
        *error = step + ": " + output;
        return false;
      }
    }
    return true;
  }

 private:
  std::vector<std::string> namespaces_;
};

TEST(VelinetHostPeerTest, ARedirectFromTheRouterMovesTheChildsNextDatagramsToTheBetterGateway) {
  // Our station, a router R and a second gateway G on one bridge; R forwards to G's network 10.87.0.0/24 by
  // way of G on the same wire, so it tells us to use G directly.
  const std::string tag = std::to_string(getpid());
  // The process id in each name keeps parallel test runs apart, and the names are also what
  // Network deletes at the end.
  const std::string ours = "vr-" + tag + "-o", bridge = "vr-" + tag + "-s", router = "vr-" + tag + "-r",
                    gateway = "vr-" + tag + "-g";
  Network network({ours, bridge, router, gateway});
  std::string error;
  // Begins with a space because it is appended straight to "ip netns exec NAME". With IPv6 off,
  // the kernel's own neighbour and router discovery stays off the bridge.
  const std::string quiet = " sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1";
  ASSERT_TRUE(network.Make(
      {"ip netns add " + ours, "ip netns add " + bridge, "ip netns add " + router, "ip netns add " + gateway,
       "ip netns exec " + ours + quiet, "ip netns exec " + bridge + quiet, "ip netns exec " + router + quiet,
       "ip netns exec " + gateway + quiet,
       "ip link add o" + tag + " netns " + ours + " type veth peer name s0 netns " + bridge,
       "ip link add r" + tag + " netns " + router + " type veth peer name s1 netns " + bridge,
       "ip link add g" + tag + " netns " + gateway + " type veth peer name s2 netns " + bridge,
       "ip -n " + bridge + " link add br0 type bridge", "ip -n " + bridge + " link set s0 master br0",
       "ip -n " + bridge + " link set s1 master br0", "ip -n " + bridge + " link set s2 master br0",
       "ip -n " + bridge + " link set br0 up", "ip -n " + bridge + " link set s0 up",
       "ip -n " + bridge + " link set s1 up", "ip -n " + bridge + " link set s2 up",
       "ip -n " + ours + " link set o" + tag + " up",
       "ip -n " + router + " addr add 10.86.0.2/24 dev r" + tag, "ip -n " + router + " link set r" + tag + " up",
       "ip netns exec " + router + " sysctl -qw net.ipv4.ip_forward=1 net.ipv4.conf.all.send_redirects=1",
       "ip netns exec " + router + " sysctl -qw net.ipv4.conf.r" + tag + ".send_redirects=1",
       "ip -n " + router + " route add 10.87.0.0/24 via 10.86.0.3",
       "ip -n " + gateway + " addr add 10.86.0.3/24 dev g" + tag, "ip -n " + gateway + " link set g" + tag + " up",
       "ip -n " + gateway + " link set lo up", "ip -n " + gateway + " addr add 10.87.0.5/32 dev lo"},
      &error))
      << error;
  std::string routerMac = peers::Run("ip netns exec " + router + " cat /sys/class/net/r" + tag + "/address");
  std::string gatewayMac = peers::Run("ip netns exec " + gateway + " cat /sys/class/net/g" + tag + "/address");
  // Cuts the newline that sysfs puts after the address. If the command gave nothing,
  // find_last_not_of returns npos, adding 1 wraps to 0, and erase(0) on the empty string is
  // harmless.
  routerMac.erase(routerMac.find_last_not_of("\n") + 1);
  gatewayMac.erase(gatewayMac.find_last_not_of("\n") + 1);
  peers::Capture capture;
  // s0 is the bridge port facing our station, so the capture holds what the station sends and what
  // is delivered to it, with the Ethernet addresses the test compares.
  ASSERT_TRUE(capture.Start(bridge, "s0", "icmp", &error)) << error;
  Program program;
  ASSERT_TRUE(program.Start({VELINET_HOST, "--interface", "o" + tag, "--netns", ours, "--address", "10.86.0.1/24",
                             "--gateway", "10.86.0.2", "--ping", "10.87.0.5", "--count", "3"}));
  EXPECT_EQ(program.Wait(std::chrono::seconds(30)), 0) << program.Output();
  capture.Stop();
  std::string text = capture.Text();
  // The first request goes to the router, which forwards it and redirects us; the last goes to G itself.
  const std::string first = "02:00:00:00:76:01 > " + routerMac + ", ethertype IPv4 (0x0800), length 98: 10.86.0.1 > "
                            "10.87.0.5: ICMP echo request";
  // The three searches are chained, each starting at the previous match, so the order on the wire
  // is checked as well: request to R, redirect, request to G. The length of 98 is 14 bytes of
  // Ethernet, 20 of IPv4 and 8 of ICMP header and 56 of data.
  size_t at = text.find(first);
  EXPECT_NE(at, std::string::npos) << first << "\n" << text;
  size_t redirect = text.find("ICMP redirect 10.87.0.5 to host 10.86.0.3", at == std::string::npos ? 0 : at);
  EXPECT_NE(redirect, std::string::npos) << text;
  // The IP addresses are the same as in the first request; only the destination MAC differs, which
  // is all that a redirect changes for the sender.
  const std::string moved = "02:00:00:00:76:01 > " + gatewayMac + ", ethertype IPv4 (0x0800), length 98: 10.86.0.1 > "
                            "10.87.0.5: ICMP echo request";
  EXPECT_NE(text.find(moved, redirect == std::string::npos ? 0 : redirect), std::string::npos) << moved << "\n"
                                                                                                << text;
}


// The address set through Config2 is stored in the variables file; started again with only that file,
// velinet-host is at the same address.
TEST(VelinetHostPeerTest, AConfigurationSetOnceIsInForceAfterARestart) {
  peers::VethPair pair;
  std::string error;
  ASSERT_TRUE(pair.Make("10.88.0.2/24", &error)) << error;
  peers::Scratch scratch("state");
  const std::string state = scratch.Path + "/variables";
  {
    Program first;
    // Without --seconds, this run lasts until the interrupt below.
    ASSERT_TRUE(first.Start({VELINET_HOST, "--interface", pair.OurDevice(), "--netns", pair.OurNamespace(), "--address",
                             "10.88.0.1/24", "--state", state}));
    ASSERT_TRUE(first.WaitFor("velinet-host: ready on ", std::chrono::seconds(10))) << first.Output();
    int status = 0;
    std::string arping = pair.InPeer("arping -c 1 -w 3 -I " + pair.PeerDevice() + " 10.88.0.1", &status);
    EXPECT_EQ(status, 0) << arping;
    // The first run has to be over before the second starts: both use the same interface and the
    // same MAC, and a second instance like that is refused.
    first.Interrupt();
    EXPECT_EQ(first.Wait(std::chrono::seconds(10)), 0) << first.Output();
  }
  EXPECT_FALSE(peers::ReadFile(state).empty());
  Program second;
  // Neither --address nor --dhcp is given, so the address in the "ready" line can only come from
  // the state file. The /24 set by the first run is printed there as 255.255.255.0.
  ASSERT_TRUE(second.Start({VELINET_HOST, "--interface", pair.OurDevice(), "--netns", pair.OurNamespace(), "--state",
                            state}));
  ASSERT_TRUE(second.WaitFor("velinet-host: ready on " + pair.OurDevice() + " at 10.88.0.1/255.255.255.0",
                             std::chrono::seconds(10)))
      << second.Output();
  int status = 0;
  std::string ping = pair.InPeer("ping -c 2 -i 0.3 -W 2 10.88.0.1", &status);
  EXPECT_EQ(status, 0) << ping;
  second.Interrupt();
  EXPECT_EQ(second.Wait(std::chrono::seconds(10)), 0) << second.Output();
}

// With --dhcp the station takes dnsmasq's lease, and Linux pings it.
TEST(VelinetHostPeerTest, WithDhcpTheStationTakesALeaseThatLinuxPings) {
  peers::VethPair pair;
  std::string error;
  ASSERT_TRUE(pair.Make("10.79.0.1/24", &error)) << error;
  peers::Scratch scratch("host-dhcp");
  peers::Dnsmasq dnsmasq;
  // The server is up before the program, so the first DHCP request can be answered at once.
  ASSERT_TRUE(dnsmasq.Start(pair, scratch.Path, &error)) << error;
  Program program;
  ASSERT_TRUE(program.Start({VELINET_HOST, "--interface", pair.OurDevice(), "--netns", pair.OurNamespace(), "--dhcp",
                             "--seconds", "30"}));
  const std::string ready = "velinet-host: ready on " + pair.OurDevice() + " at ";
  ASSERT_TRUE(program.WaitFor(ready, std::chrono::seconds(20))) << program.Output() << peers::ReadFile(dnsmasq.Log);
  std::string output = program.Output();
  size_t at = output.find(ready) + ready.size();
  std::string leased = output.substr(at, output.find('/', at) - at);
  EXPECT_EQ(leased.rfind("10.79.0.5", 0), 0u) << output;
  int status = 0;
  std::string ping = pair.InPeer("ping -c 2 -i 0.3 -W 2 " + leased, &status);
  EXPECT_EQ(status, 0) << ping;
  program.Interrupt();
  EXPECT_EQ(program.Wait(std::chrono::seconds(10)), 0) << program.Output();
}

// The wait for a DHCP lease: said once, it ends when --seconds have passed or at Ctrl-C, each with its own
// line, and never with "ready".
TEST(VelinetHostPeerTest, TheWaitForALeaseIsSaidOnceAndEndsAtItsTimeOrAtCtrlC) {
  // No DHCP server is started on this pair, so the lease cannot arrive and the wait must end by
  // one of the two other ways.
  for (bool interrupted : {false, true}) {
    SCOPED_TRACE(interrupted ? "Ctrl-C" : "--seconds 3");
    peers::VethPair pair;
    std::string error;
    ASSERT_TRUE(pair.Make("10.91.0.1/24", &error)) << error;
    Program program;
    ASSERT_TRUE(program.Start({VELINET_HOST, "--interface", pair.OurDevice(), "--netns", pair.OurNamespace(), "--dhcp",
                               "--seconds", interrupted ? "60" : "3"}));
    const std::string waiting = "velinet-host: waiting for a DHCP lease on " + pair.OurDevice() + " (up to " +
                                (interrupted ? "60" : "3") + " s; Ctrl-C stops)";
    ASSERT_TRUE(program.WaitFor(waiting, std::chrono::seconds(10))) << program.Output();
    auto begin = std::chrono::steady_clock::now();
    if (interrupted) program.Interrupt();
    // Both ends give 1, since the station never got an address; a Ctrl-C after "ready" ends with 0
    // in the other tests.
    EXPECT_EQ(program.Wait(std::chrono::seconds(20)), 1) << program.Output();
    // Eight seconds leaves room for the 3 s wait, and in the interrupted round it shows that
    // Ctrl-C cut the 60 s short.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(8));
    std::string output = program.Output();
    EXPECT_NE(output.find(interrupted ? "velinet-host: stopped while waiting for a DHCP lease on " + pair.OurDevice()
                                      : "velinet-host: no DHCP lease on " + pair.OurDevice() + " within 3 s"),
              std::string::npos)
        << output;
    // The first and the last match are the same place only if the line occurs once. That it occurs
    // at all was settled by WaitFor above.
    EXPECT_EQ(output.find(waiting), output.rfind(waiting)) << "said more than once:\n" << output;
    EXPECT_EQ(output.find("velinet-host: ready"), std::string::npos) << output;
  }
}

// A stored configuration is in force only once it gives an address: started with only --state over a store
// that holds the DHCP policy and no server on the link, the program says it waits and never says "ready".
TEST(VelinetHostPeerTest, AStoredConfigurationWithoutAnAddressIsNotReady) {
  peers::VethPair pair;
  std::string error;
  ASSERT_TRUE(pair.Make("10.94.0.1/24", &error)) << error;
  peers::Scratch scratch("stored-dhcp");
  const std::string state = scratch.Path + "/variables";
  {
    Program first;
    // The lease is not expected here. This run is for its side effect, storing the DHCP policy,
    // and it still ends with 1 after two seconds without an address.
    ASSERT_TRUE(first.Start({VELINET_HOST, "--interface", pair.OurDevice(), "--netns", pair.OurNamespace(), "--dhcp",
                             "--state", state, "--seconds", "2"}));
    EXPECT_EQ(first.Wait(std::chrono::seconds(15)), 1) << first.Output();
  }
  // An ASSERT, because with an empty store the second run would show nothing about a stored
  // configuration.
  ASSERT_FALSE(peers::ReadFile(state).empty()) << "the DHCP policy was not stored";
  Program second;
  ASSERT_TRUE(second.Start({VELINET_HOST, "--interface", pair.OurDevice(), "--netns", pair.OurNamespace(), "--state",
                            state, "--seconds", "2"}));
  // The same outcome as the first run, though --dhcp is not given: the policy now comes from the
  // store.
  EXPECT_EQ(second.Wait(std::chrono::seconds(15)), 1) << second.Output();
  EXPECT_NE(second.Output().find("velinet-host: waiting for a DHCP lease on " + pair.OurDevice()), std::string::npos)
      << second.Output();
  EXPECT_EQ(second.Output().find("velinet-host: ready"), std::string::npos) << second.Output();
}

// A second velinet-host on an interface where one runs with the same MAC is refused, naming the first; one
// with another MAC may run beside it.
TEST(VelinetHostPeerTest, ASecondInstanceWithTheSameMacIsRefused) {
  // Stays alive to the end of the test, so that its claim on the interface is in force while the
  // other two are started.
  Started first("10.92.0.2/24", {"--address", "10.92.0.1/24", "--seconds", "30"});
  ASSERT_TRUE(first.Ready());
  Program second;
  ASSERT_TRUE(second.Start({VELINET_HOST, "--interface", first.Pair().OurDevice(), "--netns",
                            first.Pair().OurNamespace(), "--address", "10.92.0.1/24"}));
  EXPECT_EQ(second.Wait(std::chrono::seconds(10)), 1) << second.Output();
  EXPECT_NE(second.Output().find("velinet-host: another velinet-host (pid "), std::string::npos) << second.Output();
  EXPECT_NE(second.Output().find(") runs on " + first.Pair().OurDevice() +
                                 " with MAC 02:00:00:00:76:01; stop it, or give this one another --mac and address"),
            std::string::npos)
      << second.Output();
  Program beside;
  // A different MAC and a different address on the same interface; with --seconds 2 it ends by
  // itself with 0.
  ASSERT_TRUE(beside.Start({VELINET_HOST, "--interface", first.Pair().OurDevice(), "--netns",
                            first.Pair().OurNamespace(), "--address", "10.92.0.3/24", "--mac", "02:00:00:00:76:02",
                            "--seconds", "2"}));
  EXPECT_EQ(beside.Wait(std::chrono::seconds(15)), 0) << beside.Output();
  EXPECT_NE(beside.Output().find("velinet-host: ready on "), std::string::npos) << beside.Output();
}

// The link taken down and up is said once each; the interface deleted ends the run, said, with its summary.
TEST(VelinetHostPeerTest, TheLinkGoingDownAndUpAndTheInterfaceVanishingAreSaidOnceEach) {
  Started run("10.93.0.2/24", {"--address", "10.93.0.1/24", "--seconds", "60"});
  ASSERT_TRUE(run.Ready());
  const std::string device = run.Pair().OurDevice();
  // The link commands run in the namespace that holds our end of the pair, the side the program is
  // attached to, not in the peer's.
  const std::string ours = "ip -n " + run.Pair().OurNamespace() + " link ";
  int status = 0;
  std::string down = peers::Run(ours + "set " + device + " down", &status);
  ASSERT_EQ(status, 0) << down;
  // Waiting for this line before raising the link keeps the two changes apart; a quick down and up
  // might otherwise be seen as no change.
  EXPECT_TRUE(run.Host().WaitFor("velinet-host: " + device + "'s link is down", std::chrono::seconds(5)))
      << run.Host().Output();
  std::string up = peers::Run(ours + "set " + device + " up", &status);
  ASSERT_EQ(status, 0) << up;
  EXPECT_TRUE(run.Host().WaitFor("velinet-host: " + device + "'s link is up again", std::chrono::seconds(5)))
      << run.Host().Output();
  std::string gone = peers::Run(ours + "del " + device, &status);
  ASSERT_EQ(status, 0) << gone;
  // Losing the interface is a failure status, 1, though the program still prints its summary.
  EXPECT_EQ(run.Host().Wait(std::chrono::seconds(10)), 1) << run.Host().Output();
  std::string output = run.Host().Output();
  // Deleting a veth end drops its carrier first, so a last "down" may come just before "gone".
  size_t upAgain = output.find(device + "'s link is up again");
  EXPECT_NE(upAgain, std::string::npos) << output;
  EXPECT_EQ(upAgain, output.rfind(device + "'s link is up again")) << output;
  // rfind bounded by upAgain looks only at matches starting no later than that point, so a second
  // "link is down" caused by the deletion is not counted against "once".
  EXPECT_EQ(output.find(device + "'s link is down"), output.rfind(device + "'s link is down", upAgain)) << output;
  size_t vanished = output.find(device + " is gone");
  EXPECT_NE(vanished, std::string::npos) << output;
  EXPECT_EQ(vanished, output.rfind(device + " is gone")) << output;
  EXPECT_NE(output.find("velinet-host: stopped as the interface went away: "), std::string::npos) << output;
}

// README's recipe for trying velinet-host, followed as written (its commands read from README.md), with
// only the names of the namespace, the pair and the program's path made this run's own: the first command
// keeps running and answers the next steps' ping and UDP, Ctrl-C stops it, and the ping run that follows
// is answered by Linux.
TEST(VelinetHostPeerTest, TheReadmeRecipeWorksAsWritten) {
  std::string readme = peers::ReadFile(README_FILE);
  size_t section = readme.find("## Trying Velinet on a real interface");
  ASSERT_NE(section, std::string::npos);
  // The section runs to the next heading of the same level. If it is the last one, find gives npos
  // and substr simply takes the rest of the text.
  std::string text = readme.substr(section, readme.find("\n## ", section + 1) - section);
  std::vector<std::vector<std::string>> blocks;
  // Each block starts after a bare fence line; at + 4 skips the three backticks and the newline.
  // Continuing at end + 4 steps over the closing fence, which would otherwise be taken for the
  // opening of another block.
  for (size_t at = text.find("```\n"); at != std::string::npos; at = text.find("```\n", at)) {
    size_t end = text.find("\n```", at + 4);
    ASSERT_NE(end, std::string::npos);
    std::vector<std::string> lines;
    std::istringstream block(text.substr(at + 4, end - at - 4));
    for (std::string line; std::getline(block, line);) lines.push_back(line);
    blocks.push_back(lines);
    at = end + 4;
  }
  ASSERT_GE(blocks.size(), 2u) << text;
  ASSERT_EQ(blocks[0].size(), 3u) << "set-up, set-up, velinet-host";
  std::smatch quoted;
  // The expected texts are taken from the README's own sentences, so the wording around the quoted
  // parts ("It prints", "The second prints") is part of what this test depends on.
  ASSERT_TRUE(std::regex_search(text, quoted, std::regex("It prints `([^`]*)`"))) << text;
  const std::string ready = quoted[1];
  ASSERT_TRUE(std::regex_search(text, quoted, std::regex("The second prints `([^`]*)`"))) << text;
  const std::string echoed = quoted[1];
  ASSERT_TRUE(std::regex_search(text, quoted, std::regex("`(build/host/Apps/velinet-host [^`]*--ping[^`]*)`")))
      << text;
  const std::string pingRun = quoted[1];

  const std::string tag = std::to_string(getpid());
  // Two letters and the process id stay within the 15 characters Linux allows for an interface
  // name.
  const std::string netns = "rp" + tag, ours = "ra" + tag, theirs = "rb" + tag;
  // Replaces "peer" only after "netns", "netns add", "netns exec", "netns del" or "-n". The
  // keyword in "type veth peer name" has to stay as it is. "ip -n peer addr" becomes "ip -n rp123
  // addr" for process 123. The new name begins with a letter, so the regex replacement does not
  // read its digits as part of the group number in "$1".
  auto own = [&](std::string line) {
    line = std::regex_replace(line, std::regex("(netns (add |exec |del )?|-n )peer\\b"), "$1" + netns);
    line = std::regex_replace(line, std::regex("\\bvh0\\b"), ours);
    line = std::regex_replace(line, std::regex("\\bvh1\\b"), theirs);
    return std::regex_replace(line, std::regex("build/host/Apps/velinet-host"), VELINET_HOST);
  };
  // Declared before the program, so it is destroyed after it and the interface outlives the
  // process using it. Results are ignored: the device may already be gone with its other end in
  // the namespace.
  struct CLEAN_UP {
    std::string Netns, Device;
    ~CLEAN_UP() {
      peers::Run("ip netns del " + Netns);
      peers::Run("ip link del " + Device);
    }
  } cleanUp{netns, ours};
  for (size_t i = 0; i < 2; ++i) {
    int status = 0;
    std::string output = peers::Run(own(blocks[0][i]), &status);
    ASSERT_EQ(status, 0) << own(blocks[0][i]) << ": " << output;
  }
  std::vector<std::string> arguments;
  // The third command is split at white space and started through Program without a shell, so that
  // Ctrl-C can be sent to it. Quotes in that README line would not be understood here.
  std::istringstream words(own(blocks[0][2]));
  for (std::string word; words >> word;) arguments.push_back(word);
  Program first;
  ASSERT_TRUE(first.Start(arguments));
  ASSERT_TRUE(first.WaitFor(own(ready), std::chrono::seconds(10))) << own(ready) << "\n" << first.Output();
  for (const std::string& line : blocks[1]) {
    int status = 0;
    std::string output = peers::Run(own(line), &status);
    EXPECT_EQ(status, 0) << own(line) << ": " << output;
    // Which check applies is decided by the command's own text. The space before 0% matters, as
    // "100% packet loss" would match without it.
    if (line.find("python3") != std::string::npos) EXPECT_NE(output.find(echoed), std::string::npos) << output;
    if (line.find("ping") != std::string::npos) EXPECT_NE(output.find(" 0% packet loss"), std::string::npos) << output;
  }
  first.Interrupt();
  // The ping run below starts only after this one has ended and let go of the interface.
  EXPECT_EQ(first.Wait(std::chrono::seconds(10)), 0) << first.Output();
  EXPECT_NE(first.Output().find("velinet-host: stopped at Ctrl-C: "), std::string::npos) << first.Output();
  int status = 0;
  std::string pinged = peers::Run(own(pingRun), &status);
  EXPECT_EQ(status, 0) << own(pingRun) << ": " << pinged;
  EXPECT_NE(pinged.find("3 packets transmitted, 3 received"), std::string::npos) << pinged;
}

}  // namespace

// netstack-tun: runs one userspace stack on a Linux TUN device so that the
// kernel's TCP can talk to it.
//
//   netstack-tun --tun DEV --address A [--mtu N] [--promiscuous] [--no-sack]
//                [--drop P] [--duplicate P] [--reorder P] [--seed N] [--pcap FILE]
//                [--exit-after N] [--no-digest] MODE
//
// MODE is one of
//   serve-echo          accept every TCP connection (forwarder) and echo it
//   serve-discard       accept and read to the end
//   serve-send N        accept, send N pattern bytes, then half-close and read to the end
//   serve-reset         answer every SYN with a reset
//   udp-echo            answer every UDP datagram from its destination
//   connect IP:PORT [N] connect, send N pattern bytes, half-close, read to the end
//
// Pattern byte i is i % 251. Once set up the tool prints "ready"; each finished
// TCP connection prints one JSON line with the bytes received and their SHA-256
// (an empty digest with --no-digest: a throughput run whose peer only counts).
// Serving modes run until SIGINT/SIGTERM or --exit-after connections.
#include <openssl/evp.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "netstack/stack.h"
#include "tun_link.h"

namespace halvirvpn::netstack::tool {
namespace {

constexpr std::size_t kPatternPeriod = 251;
constexpr std::size_t kChunkBytes = 64 * 1024;
constexpr std::size_t kForwarderInFlight = 256;
constexpr auto kDialTimeout = std::chrono::seconds(30);
constexpr auto kUdpIdle = std::chrono::seconds(30);

struct Args {
  TunLink::Options link;
  base::Ipv4Address address;
  std::size_t mtu = 1500;
  bool promiscuous = false;
  bool sack = true;
  bool digest = true;
  long exitAfter = -1;
  std::string mode;
  base::Ipv4Endpoint target;
  std::size_t count = 0;
};

[[noreturn]] void usage(const std::string& problem) {
  std::fprintf(stderr, "netstack-tun: %s\n", problem.c_str());
  std::exit(2);
}

template <typename T>
T number(const std::string& text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) usage("bad number " + text);
  return value;
}

double rate(const std::string& text) {
  auto value = number<double>(text);
  if (value < 0 || value > 1) usage("rate out of range " + text);
  return value;
}

Args parse(int argc, char** argv) {
  Args args;
  FaultRates faults;
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage("missing value for " + a);
      return argv[++i];
    };
    if (a == "--tun") {
      args.link.device = value();
    } else if (a == "--address") {
      auto address = base::Ipv4Address::parse(value());
      if (!address) usage("bad address");
      args.address = *address;
    } else if (a == "--mtu") {
      args.mtu = number<std::size_t>(value());
    } else if (a == "--promiscuous") {
      args.promiscuous = true;
    } else if (a == "--no-sack") {
      args.sack = false;
    } else if (a == "--no-digest") {
      args.digest = false;
    } else if (a == "--drop") {
      faults.drop = rate(value());
    } else if (a == "--duplicate") {
      faults.duplicate = rate(value());
    } else if (a == "--reorder") {
      faults.reorder = rate(value());
    } else if (a == "--seed") {
      faults.seed = number<std::uint64_t>(value());
    } else if (a == "--pcap") {
      args.link.pcapPath = value();
    } else if (a == "--exit-after") {
      args.exitAfter = number<long>(value());
    } else {
      rest.push_back(a);
    }
  }
  if (faults.drop > 0 || faults.duplicate > 0 || faults.reorder > 0) args.link.faults = faults;
  if (args.link.device.empty() || rest.empty()) usage("need --tun, --address and a mode");
  args.mode = rest[0];
  if (args.mode == "serve-send") {
    if (rest.size() != 2) usage("serve-send needs a byte count");
    args.count = number<std::size_t>(rest[1]);
  } else if (args.mode == "connect") {
    if (rest.size() < 2 || rest.size() > 3) usage("connect needs IP:PORT and an optional byte count");
    auto target = base::Ipv4Endpoint::parse(rest[1]);
    if (!target) usage("bad target " + rest[1]);
    args.target = *target;
    if (rest.size() == 3) args.count = number<std::size_t>(rest[2]);
  } else if (rest.size() != 1) {
    usage("unexpected argument " + rest[1]);
  }
  return args;
}

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void add(std::span<const std::byte> data) { EVP_DigestUpdate(ctx_.get(), data.data(), data.size()); }
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_DigestFinal_ex(ctx_.get(), digest, &length);
    std::string out;
    for (unsigned i = 0; i < length; ++i) out += fmt::format("{:02x}", digest[i]);
    return out;
  }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

// Sends `count` pattern bytes; returns the error text, empty on success.
// Every chunk is a window into one pattern a period longer than a chunk, so
// the sender costs no more per byte than the kernel's peer sending zeros.
std::string sendPattern(base::StreamConnection& conn, std::size_t count) {
  std::vector<std::byte> pattern(kChunkBytes + kPatternPeriod);
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = std::byte(i % kPatternPeriod);
  for (std::size_t sent = 0; sent < count;) {
    std::size_t n = std::min(kChunkBytes, count - sent);
    auto status = conn.write(std::span(pattern).subspan(sent % kPatternPeriod, n));
    if (!status) return status.error().message();
    sent += n;
  }
  return {};
}

struct ReadResult {
  std::size_t bytes = 0;
  std::string sha256;
  std::string error;
};

// Reads to the end of the stream, echoing back what arrives when asked to.
ReadResult readAll(base::StreamConnection& conn, bool echo, bool digest) {
  ReadResult result;
  Sha256 sha;
  std::vector<std::byte> buffer(kChunkBytes);
  for (;;) {
    auto n = conn.read(buffer);
    if (!n) {
      result.error = n.error().message();
      break;
    }
    if (*n == 0) break;
    auto data = std::span(buffer).first(*n);
    if (digest) sha.add(data);
    result.bytes += *n;
    if (echo) {
      auto status = conn.write(data);
      if (!status) {
        result.error = status.error().message();
        break;
      }
    }
  }
  if (digest) result.sha256 = sha.hex();
  return result;
}

std::mutex outputMu;
void report(const std::string& line) {
  std::lock_guard lock(outputMu);
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

std::string reportLine(base::StreamConnection& conn, std::size_t sent, const ReadResult& r, std::string error,
                       double seconds) {
  if (error.empty()) error = r.error;
  return fmt::format(
      R"({{"local":"{}","remote":"{}","sent":{},"received":{},"sha256":"{}","error":"{}","seconds":{:.6f}}})",
      conn.localEndpoint().toString(), conn.remoteEndpoint().toString(), sent, r.bytes, r.sha256, error, seconds);
}

double since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Sends while it reads, so that an echoing peer never stalls on a full window.
std::string exchange(base::StreamConnection& conn, std::size_t count, bool echo, bool digest) {
  auto start = std::chrono::steady_clock::now();
  std::string sendError;
  std::thread sender([&] {
    if (count > 0) sendError = sendPattern(conn, count);
    if (sendError.empty() && !echo) {
      auto status = conn.closeWrite();
      if (!status) sendError = status.error().message();
    }
  });
  ReadResult r = readAll(conn, echo, digest);
  sender.join();
  if (echo) (void)conn.closeWrite();
  return reportLine(conn, count, r, sendError, since(start));
}

int run(const Args& args) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // every thread started below inherits this

  Stack stack;
  auto link = std::make_shared<LinkEndpoint>(LinkEndpoint::kDefaultQueueCapacity, args.mtu);
  auto check = [](const base::Status& status, const char* what) {
    if (!status) usage(fmt::format("{}: {}", what, status.error().message()));
  };
  check(stack.setTcpSack(args.sack), "enable TCP SACK");
  check(stack.createNic(1, link), "create NIC");
  check(stack.addAddress(1, args.address, 32), "add address");
  if (args.promiscuous) {
    check(stack.setPromiscuous(1, true), "promiscuous");
    check(stack.setSpoofing(1, true), "spoofing");
  }
  stack.setRouteTable({{base::Ipv4Prefix{base::Ipv4Address(), 0}, 1}});
  auto tun = TunLink::open(args.link, link);
  if (!tun) usage(tun.error().message());

  std::atomic<long> served{0};
  std::mutex flowsMu;
  std::list<std::thread> flows;  // one thread a flow: the forwarders' handlers only hand on
  auto finished = [&] {
    if (args.exitAfter >= 0 && ++served >= args.exitAfter) kill(getpid(), SIGTERM);
  };

  if (args.mode == "connect") {
    report("ready");
    auto ctx = base::Context::withTimeout(base::Context::background(), kDialTimeout);
    auto conn = stack.dialTcp(ctx, args.target);
    if (!conn) {
      report(fmt::format(R"({{"error":"{}"}})", conn.error().message()));
      return 1;
    }
    report(exchange(**conn, args.count, false, args.digest));
    (*conn)->close();
    stack.close();
    return 0;
  }
  if (args.mode == "udp-echo") {
    stack.setUdpForwarder([&](UdpForwarderRequest& request) {
      auto conn = request.createEndpoint();
      if (!conn) return;
      std::lock_guard lock(flowsMu);
      flows.emplace_back([c = std::shared_ptr<base::DatagramConnection>(std::move(*conn))] {
        std::vector<std::byte> buffer(kChunkBytes);
        for (;;) {
          c->setReadDeadline(base::Clock::now() + kUdpIdle);
          auto n = c->read(buffer);
          if (!n || !c->write(std::span(buffer).first(*n))) break;
        }
        c->close();
      });
    });
  } else if (args.mode == "serve-echo" || args.mode == "serve-discard" || args.mode == "serve-send" ||
             args.mode == "serve-reset") {
    stack.setTcpForwarder(0, kForwarderInFlight, [&](std::unique_ptr<tcp::ForwarderRequest> request) {
      if (args.mode == "serve-reset") {
        request->reset();
        finished();
        return;
      }
      // The handshake completes on the flow's thread: the handler runs on
      // the stack's receive path, which must not wait for it.
      std::lock_guard lock(flowsMu);
      flows.emplace_back([&, request = std::move(request)] {
        auto conn = request->createEndpoint();
        if (!conn) return;
        const bool echo = args.mode == "serve-echo";
        const std::size_t count = args.mode == "serve-send" ? args.count : 0;
        report(exchange(**conn, count, echo, args.digest));
        (*conn)->close();
        finished();
      });
    });
  } else {
    usage("unknown mode " + args.mode);
  }

  report("ready");
  int signal = 0;
  sigwait(&signals, &signal);
  stack.close();  // ends every connection; blocked flows return
  std::lock_guard lock(flowsMu);
  for (auto& t : flows) t.join();
  return 0;
}

}  // namespace
}  // namespace halvirvpn::netstack::tool

int main(int argc, char** argv) {
  return halvirvpn::netstack::tool::run(halvirvpn::netstack::tool::parse(argc, argv));
}

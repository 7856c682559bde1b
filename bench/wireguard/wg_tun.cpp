// wg-tun NAME [--mtu N] [--verbose]: runs our WireGuard engine on a new TUN
// interface NAME. Standard input drives it, one command at a time:
//   configuration lines followed by an empty line  -> set, answers "ok" or "error: ..."
//   "get"                                           -> the configuration text, then an empty line
//   "up"                                            -> up, answers "ok" or "error: ..."
// End of input closes the engine and ends the program.
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>

#include "tun_device.h"
#include "wireguard/wireguard.h"

using namespace halvirvpn;

namespace {

void answer(const base::Status& status) {
  if (status) {
    std::cout << "ok\n" << std::flush;
  } else {
    std::cout << "error: " << status.error().message() << "\n" << std::flush;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: wg-tun NAME [--mtu N] [--verbose]\n");
    return 2;
  }
  int mtu = 1420;
  wireguard::EngineOptions options;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--verbose") options.verbose = true;
    if (arg == "--mtu" && i + 1 < argc) mtu = std::stoi(argv[++i]);
  }
  std::signal(SIGPIPE, SIG_IGN);
  auto device = bench::TunDevice::open(argv[1], mtu);
  if (!device) {
    std::fprintf(stderr, "wg-tun: %s\n", device.error().message().c_str());
    return 1;
  }
  auto engine = wireguard::createEngine(*device, options);
  if (!engine) {
    std::fprintf(stderr, "wg-tun: %s\n", engine.error().message().c_str());
    return 1;
  }
  std::string pending, line;
  while (std::getline(std::cin, line)) {
    if (pending.empty() && line == "get") {
      auto text = (*engine)->get();
      std::cout << (text ? *text : "error: " + text.error().message() + "\n") << "\n" << std::flush;
    } else if (pending.empty() && line == "up") {
      answer((*engine)->up());
    } else if (line.empty()) {
      answer((*engine)->set(pending));
      pending.clear();
    } else {
      pending += line + "\n";
    }
  }
  (*engine)->close();
  return 0;
}

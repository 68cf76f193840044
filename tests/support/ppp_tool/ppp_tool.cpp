// Stand-in for the host's "systemctl" and "ifconfig" under a test root
// ($ZELK_ROOT), linked there as usr/bin/systemctl and sbin/ifconfig.
//
// Every run appends its argument vector to $ZELK_ROOT/tool-calls, one line
// per run: the tool's name and each argument after a tab. "systemctl start"
// of the GPRS or PPPoE unit adds its interface ("ppp250", "ppp350") to
// $ZELK_ROOT/interfaces and "stop" removes it; "ifconfig" prints that file.
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace {

std::string root() {
  const char* r = std::getenv("ZELK_ROOT");
  return r != nullptr ? r : ".";
}

std::string read_all(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void set_interface(const std::string& name, bool present) {
  const std::string path = root() + "/interfaces";
  std::istringstream in(read_all(path));
  std::string kept;
  for (std::string line; std::getline(in, line);)
    if (line.find(name) == std::string::npos) kept += line + "\n";
  if (present) kept += name + ": flags=4305<UP,POINTOPOINT,RUNNING,NOARP,MULTICAST>  mtu 1500\n";
  std::ofstream(path) << kept;
}

const char* unit_interface(const std::string& unit) {
  if (unit == "ppp@Plzelk") return "ppp250";
  if (unit == "pppoe@lzelk") return "ppp350";
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  const char* slash = std::strrchr(argv[0], '/');
  const std::string name = slash != nullptr ? slash + 1 : argv[0];
  {
    std::ofstream calls(root() + "/tool-calls", std::ios::app);
    calls << name;
    for (int i = 1; i < argc; ++i) calls << '\t' << argv[i];
    calls << '\n';
  }
  if (name == "ifconfig") {
    std::cout << read_all(root() + "/interfaces");
    return 0;
  }
  if (name == "systemctl" && argc == 3) {
    const char* iface = unit_interface(argv[2]);
    const std::string verb = argv[1];
    if (iface != nullptr && (verb == "start" || verb == "stop")) set_interface(iface, verb == "start");
  }
  return 0;
}

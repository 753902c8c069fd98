// Turns the relays file into the program's constant relay table. Runs at configure time; a
// malformed file stops the configure step with the file and line.
#include <fstream>
#include <iostream>
#include <sstream>

#include "tunnel/relays_file.h"

using tessavo::RelayEndpointConfig;

namespace {

void writeEndpoint(std::ostream& out, const char* name, const RelayEndpointConfig& e) {
  out << "inline constexpr std::string_view k" << name << "Addr = \"" << e.addr << "\";\n";
  out << "inline constexpr RelayHostKey k" << name << "Keys[] = {\n";
  for (const auto& k : e.keys) out << "    {\"" << k.type << "\", \"" << k.base64 << "\"},\n";
  out << "};\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: relaysgen RELAYS_FILE OUTPUT_HEADER\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::cerr << argv[1] << ": cannot read the relays file\n";
    return 1;
  }
  std::stringstream text;
  text << in.rdbuf();
  const auto parsed = tessavo::parseRelaysFile(text.str());
  if (!parsed.ok()) {
    for (const auto& e : parsed.errors) {
      std::cerr << argv[1];
      if (e.line > 0) std::cerr << ":" << e.line;
      std::cerr << ": " << e.message << "\n";
    }
    return 1;
  }
  std::ostringstream out;
  out << "// Generated from the relays file at configure time. Do not edit.\n"
      << "#pragma once\n\n#include <string_view>\n\n#include \"tunnel/relay_host_key.h\"\n\n"
      << "namespace tessavo::generated {\n\n";
  writeEndpoint(out, "Primary", parsed.config.primary);
  writeEndpoint(out, "Secondary", parsed.config.secondary);
  out << "\n}  // namespace tessavo::generated\n";
  // Rewrite only on change, so an unchanged file does not rebuild everything.
  std::ifstream old(argv[2], std::ios::binary);
  std::stringstream oldText;
  if (old) oldText << old.rdbuf();
  if (oldText.str() != out.str()) {
    std::ofstream(argv[2], std::ios::binary) << out.str();
  }
  return 0;
}

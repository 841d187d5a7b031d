// The settings reader and writer: any file, then one key written into it.
// Property: the key reads back as the value written, and every other key of
// the file reads as before (a write changes one value and nothing else).
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/ini.h"
#include "common/test_files.h"

namespace {

bool EqualNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Names as the programs use them: letters, digits and "_".
std::string Name(const std::uint8_t*& data, std::size_t& size, std::size_t most) {
  static const char kChars[] = "abcXYZ_019";
  std::string name;
  while (size > 0 && name.size() < most) {
    const std::uint8_t c = *data++;
    --size;
    if (c == 0xFF) break;
    name += kChars[c % (sizeof kChars - 1)];
  }
  return name.empty() ? "K" : name;
}

// A value as the programs write them: printable, without blanks around it
// and never "Not_Found" (which reads as empty).
std::string Value(const std::uint8_t*& data, std::size_t& size) {
  std::string value;
  while (size > 0 && value.size() < 12) {
    const std::uint8_t c = *data++;
    --size;
    if (c == 0xFF) break;
    value += static_cast<char>(0x21 + c % 0x5E);
  }
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const kestrin::testing::TempDir dir;
  static const std::string path = dir / "Kestrin.ini";
  const std::string section = Name(data, size, 6);
  const std::string key = Name(data, size, 6);
  const std::string value = Value(data, size);
  const std::string content(reinterpret_cast<const char*>(data), size);
  kestrin::testing::WriteText(path, content);

  // The keys of the file as they read before the write: each name that the
  // file holds somewhere, under each section header it holds.
  std::vector<std::string> sections = {section, "Common"};
  std::vector<std::string> keys = {"Running", "Stop_No"};
  for (std::size_t pos = 0; pos < content.size();) {
    std::size_t end = content.find('\n', pos);
    if (end == std::string::npos) end = content.size();
    const std::string line = content.substr(pos, end - pos);
    if (!line.empty() && line[0] == '[' && line.find(']') != std::string::npos) {
      sections.push_back(line.substr(1, line.find(']') - 1));
    } else if (line.find('=') != std::string::npos) {
      keys.push_back(line.substr(0, line.find('=')));
    }
    pos = end + 1;
    if (sections.size() + keys.size() > 40) break;
  }
  std::vector<std::string> before;
  for (const std::string& s : sections) {
    for (const std::string& k : keys) before.push_back(kestrin::ReadIniString(s, k, path));
  }

  kestrin::WriteIniString(section, key, value, path);

  if (kestrin::ReadIniString(section, key, path) != (value == "Not_Found" ? "" : value))
    std::abort();
  std::size_t i = 0;
  for (const std::string& s : sections) {
    for (const std::string& k : keys) {
      const std::string now = kestrin::ReadIniString(s, k, path);
      const bool written = EqualNoCase(s, section) && EqualNoCase(k, key);
      if (!written && now != before[i]) std::abort();
      ++i;
    }
  }
  return 0;
}

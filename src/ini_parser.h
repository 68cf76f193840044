// A small table-driven INI reader: sections of key=value items, kept in file
// order. Lookups compare whole strings exactly and take the first match.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

inline constexpr size_t INI_MAX_TEXT = 255;  // longest name, key or value

struct IniItem {
  std::string key;
  std::string value;
};

struct IniSection {
  std::string name;
  std::vector<IniItem> items;
};

// The parser's state survives from one chunk to the next.
struct IniParser {
  uint8_t state = 0;
  std::string section_name;
  std::string key;
  std::string value;
  bool failed = false;
};

struct IniFile {
  std::vector<IniSection> sections;  // the last one receives new items
  int current = -1;                  // index set by ini_set_section
  IniParser parser;
};

// Opens and parses the file; null when it cannot be opened (logged). A parse
// error stops parsing and keeps what was read before it (logged).
IniFile* ini_open_file(const char* path);
void ini_close_file(IniFile* file);
// Feeds one chunk; 0 on success, -1 after a parse error.
int ini_parse(IniFile* file, const char* data, size_t len);
int ini_set_section(IniFile* file, const char* name);  // 1 or 0
const IniItem* ini_key_exists(const IniFile* file, const char* key);
const char* ini_get_value(const IniFile* file, const char* key);
// The items of the first section of that name, or null.
const std::vector<IniItem>* ini_get_section_items(const IniFile* file, const char* name);

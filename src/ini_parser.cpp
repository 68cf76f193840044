// The INI reader of the pin map and the virtual board's description.
#include "src/ini_parser.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "src/log.h"

namespace {

enum ByteClass : uint8_t { WS, EOL, CMT, LB, RB, DQ, SQ, EQ, OTHER };

ByteClass classify(uint8_t c) {
  switch (c) {
    case '\t': case ' ': return WS;
    case '\n': case '\r': return EOL;
    case '#': case ';': return CMT;
    case '[': return LB;
    case ']': return RB;
    case '"': return DQ;
    case '\'': return SQ;
    case '=': return EQ;
    default: return OTHER;
  }
}

constexpr uint8_t E = 0xFF;  // error

// next_state[state][class]; the states are named in enter_state.
constexpr uint8_t next_state[12][9] = {
    //  WS EOL CMT LB RB DQ SQ EQ OTHER
    {0, 0, 1, 2, E, E, E, E, 5},        // 0 between entries
    {1, 0, 1, 1, 1, 1, 1, 1, 1},        // 1 comment
    {2, E, E, E, E, 3, 3, 3, 3},        // 2 after "["
    {3, E, 3, E, 4, 3, 3, 3, 3},        // 3 section name
    {0, 0, E, E, E, E, E, E, E},        // 4 after "]"
    {7, E, 6, 6, 6, 6, 6, 7, 6},        // 5 key, first byte
    {7, E, 6, 6, 6, 6, 6, 7, 6},        // 6 key
    {8, E, 9, 9, 9, 9, 9, 8, 9},        // 7 key ended
    {8, E, 9, 9, 9, 9, 9, 9, 9},        // 8 before value
    {10, 11, 10, 10, 10, 10, 10, 10, 10},  // 9 value, first byte
    {10, 11, 10, 10, 10, 10, 10, 10, 10},  // 10 value
    {0, 0, 1, 2, E, E, E, E, 5},        // 11 value ended
};

// Appends a byte to a name, key or value; false when it would exceed the
// longest text the file format allows.
bool append(std::string* text, uint8_t c) {
  if (text->size() >= INI_MAX_TEXT) return false;
  text->push_back(static_cast<char>(c));
  return true;
}

IniSection& receiving_section(IniFile* file) {
  // Items before the first header land in a section without a name.
  if (file->sections.empty()) file->sections.push_back(IniSection{});
  return file->sections.back();
}

// The action of entering `state` with byte c; false on an overlong text.
bool enter_state(IniFile* file, uint8_t state, uint8_t c) {
  IniParser& p = file->parser;
  switch (state) {
    case 2: p.section_name.clear(); return true;
    case 3: return append(&p.section_name, c);
    case 4: file->sections.push_back(IniSection{p.section_name, {}}); return true;
    case 5: p.key.assign(1, static_cast<char>(c)); return true;
    case 6: return append(&p.key, c);
    case 7: return true;  // the key is complete and pending
    case 9: p.value.assign(1, static_cast<char>(c)); return true;
    case 10: return append(&p.value, c);
    case 11: receiving_section(file).items.push_back(IniItem{p.key, p.value}); return true;
    default: return true;
  }
}

}  // namespace

int ini_parse(IniFile* file, const char* data, size_t len) {
  IniParser& p = file->parser;
  if (p.failed) return -1;
  for (size_t i = 0; i < len; ++i) {
    const uint8_t c = static_cast<uint8_t>(data[i]);
    const uint8_t next = next_state[p.state][classify(c)];
    if (next == E || !enter_state(file, next, c)) {
      ZLOG_WARNING("[ini] parse error at #%d char", static_cast<int>(i));
      p.failed = true;
      return -1;
    }
    p.state = next;
  }
  return 0;
}

IniFile* ini_open_file(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    ZLOG_WARNING("[ini] cannot open %s", path);
    return nullptr;
  }
  auto* file = new IniFile;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0 || ini_parse(file, chunk, static_cast<size_t>(n)) != 0) break;
  }
  ::close(fd);
  return file;
}

void ini_close_file(IniFile* file) { delete file; }

namespace {

const IniSection* find_section(const IniFile* file, const char* name) {
  for (const IniSection& s : file->sections) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

}  // namespace

int ini_set_section(IniFile* file, const char* name) {
  for (size_t i = 0; i < file->sections.size(); ++i) {
    if (file->sections[i].name == name) {
      file->current = static_cast<int>(i);
      return 1;
    }
  }
  return 0;
}

const IniItem* ini_key_exists(const IniFile* file, const char* key) {
  if (file->current < 0) return nullptr;
  for (const IniItem& item : file->sections[static_cast<size_t>(file->current)].items) {
    if (item.key == key) return &item;
  }
  return nullptr;
}

const char* ini_get_value(const IniFile* file, const char* key) {
  const IniItem* item = ini_key_exists(file, key);
  return item != nullptr ? item->value.c_str() : nullptr;
}

const std::vector<IniItem>* ini_get_section_items(const IniFile* file, const char* name) {
  const IniSection* s = find_section(file, name);
  return s != nullptr ? &s->items : nullptr;
}

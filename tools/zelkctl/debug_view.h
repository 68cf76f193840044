// What zelkctl shows a debugger beyond the protocol's bytes: code
// addresses by name (labels and file:line from the assembler's symbol
// file), the instruction at the program counter (from the project image),
// and the text beside a memory dump.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zelkctl {

// A code address: a hexadecimal offset ("1F", "0x1F"), or, with the symbol
// file `symbols` (zelk-as --symbols), a label or "file:line" (the first
// line at or after it that holds code; the file by its name or its path).
// nullopt with `error` set when it names nothing.
std::optional<uint32_t> code_address(const std::string& text, const std::string& symbols, std::string* error);

// The instruction at code address pc of the project image, as the
// assembler writes it ("lda.32 0x000040", "jmp spin"); labels from the
// symbol file when there is one. "" when pc lies outside the code.
std::string instruction_at(const std::vector<uint8_t>& image, uint32_t pc, const std::string& symbols);

// The printable characters of `bytes`, "." for the others.
std::string ascii_column(const std::string& bytes);

}  // namespace zelkctl

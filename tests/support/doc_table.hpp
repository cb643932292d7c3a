// The tables of the project's Markdown documents that tests read: a table is found by the marker line
// (an HTML comment) right above it.
#pragma once

#include <string>
#include <vector>

namespace tavix::test {

// The text without blanks, tabs and carriage returns at either end.
std::string trimmedCell(const std::string& text);

// The cells of a table row "| a | b |", trimmed.
std::vector<std::string> cellsOf(const std::string& row);

// The rows of the table that starts on the line after `marker`, header first, the separator row left
// out. Throws std::runtime_error when there is no such line or no table right after it.
std::vector<std::vector<std::string>> tableAfter(const std::string& doc, const std::string& marker);

}  // namespace tavix::test

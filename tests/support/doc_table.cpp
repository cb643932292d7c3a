/*
 * Reads a Markdown table as rows of trimmed cells: tableAfter finds the marker line, has cellsOf
 * cut each following line that starts with a bar, and drops the separator row after checking it.
 */
#include "support/doc_table.hpp"

#include <algorithm>
#include <stdexcept>

#include "support/temp_dir.hpp"

namespace tavix::test {

std::string trimmedCell(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

std::vector<std::string> cellsOf(const std::string& row) {
  // substr(1) drops the leading bar, so the row must hold a non-blank character: on a blank row it
  // throws std::out_of_range.
  std::string inner = trimmedCell(row).substr(1);
  if (!inner.empty() && inner.back() == '|') inner.pop_back();
  std::vector<std::string> cells;
  std::size_t start = 0;
  while (true) {
    const std::size_t bar = inner.find('|', start);
    cells.push_back(trimmedCell(inner.substr(start, bar - start)));
    if (bar == std::string::npos) return cells;
    start = bar + 1;
  }
}

std::vector<std::vector<std::string>> tableAfter(const std::string& doc, const std::string& marker) {
  const std::vector<std::string> lines = linesOf(doc);
  auto at = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return trimmedCell(l) == marker; });
  if (at == lines.end()) throw std::runtime_error("no line " + marker);
  std::vector<std::vector<std::string>> rows;
  for (++at; at != lines.end() && trimmedCell(*at).rfind('|', 0) == 0; ++at) rows.push_back(cellsOf(*at));
  // cellsOf returns at least one cell, so rows[1][0] exists once there are two rows.
  if (rows.size() < 2 || rows[1][0].empty() || rows[1][0].find_first_not_of("-:") != std::string::npos) {
    throw std::runtime_error("no table (header and separator row) right after " + marker);
  }
  rows.erase(rows.begin() + 1);
  return rows;
}

}  // namespace tavix::test

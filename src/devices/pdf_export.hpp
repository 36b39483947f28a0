#pragma once
// Saving a printable page as a PDF file: headless Chromium prints the page,
// which it reads from a private temporary folder, to
// Documents/Quintavelor/PDFs; where no Chromium runs (or it fails, or takes
// longer than the limit) the page itself is saved there as an HTML file.

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace qv::devices {

// Documents/Quintavelor/PDFs of the data folders.
std::filesystem::path default_pdf_folder();

// ASCII letters, digits and "-" kept, every other character one "_"; an empty
// prefix is "documento".
std::string safe_file_prefix(std::string_view prefix);

// Chromium on the search path ("chromium", "chromium-browser",
// "google-chrome", "google-chrome-stable"), or an empty path.
std::filesystem::path find_chromium();

inline constexpr std::chrono::seconds kPdfTimeLimit{60};

// The full path of the saved file: prefix + "_" + local "%Y%m%d_%H%M%S" +
// ".pdf" (or ".html"). A file of that name is never replaced: an export that
// finds its name taken waits for the next second.
std::expected<std::string, std::string> render_html_to_pdf(std::string_view page, std::string_view prefix);

// Opens a saved file with the desktop's program for it (xdg-open on the
// search path), without waiting for it; a failure is ignored.
void open_with_shell(const std::string& path);

// The first regular, executable file of that name in $PATH.
std::filesystem::path find_on_path(std::string_view program);

}  // namespace qv::devices

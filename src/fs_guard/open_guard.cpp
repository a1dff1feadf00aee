/*
 * Judges by name alone whether opening a file would run code: the last name of the path is cut at
 * its last dot, and the rest is looked up in a fixed table. The disk is not consulted, so the file
 * need not exist. True means that the caller must refuse.
 */
#include <algorithm>
#include <array>
#include <string>

#include "fs_guard/fs_guard.h"

namespace zolvet::fs_guard {
namespace {

// Extensions whose files run code (or install, mount or link to something
// that does) when handed to the desktop's default program.
constexpr std::array<std::string_view, 71> kRefusedOpenExtensions = {
    "exe",      "com",     "bat",          "cmd",        "msi",      "msp",      "msix",    "appx",
    "appinstaller", "scr", "pif",          "cpl",        "lnk",      "url",      "hta",     "js",
    "jse",      "vbs",     "vbe",          "wsf",        "wsh",      "ps1",      "psm1",    "psd1",
    "reg",      "inf",     "jar",          "application", "appref-ms", "gadget", "msc",     "scf",
    "dll",      "sys",     "sh",           "bash",       "zsh",      "command",  "tool",    "app",
    "pkg",      "dmg",     "run",          "bin",        "desktop",  "appimage", "deb",     "rpm",
    "py",       "pyw",     "pl",           "rb",         "workflow", "terminal", "chm",     "settingcontent-ms",
    "library-ms", "xll",   "ps1xml",       "ps2xml",     "psc1",     "msh",      "msh1",    "msh2",
    "mshxml",   "msh1xml", "msh2xml",      "iso",        "img",      "vhd",      "vhdx",
};

}  // namespace

bool local_open_guard(std::string_view file_path) {
    LexicalPath lexical = LexicalPath::split(file_path);
    if (lexical.names.empty()) return false;
    std::string_view name = lexical.names.back();
    std::size_t dot = name.rfind('.');
    // A dot in first place marks a hidden name, not an extension. ".." needs its own test because
    // its last dot is at position 1.
    if (dot == std::string_view::npos || dot == 0 || name == "..") return false;
    std::string extension(name.substr(dot + 1));
    // The table is in lower case, so "Setup.EXE" has to become "exe" to match. Only A to Z are
    // changed, whatever the locale.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
    return std::find(kRefusedOpenExtensions.begin(), kRefusedOpenExtensions.end(), extension) !=
           kRefusedOpenExtensions.end();
}

}  // namespace zolvet::fs_guard

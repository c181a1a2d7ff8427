// Folder fixtures: the VirtualStore folders of the scratch prefix's user,
// folder trees to fill them with, and snapshots to compare them by.
#pragma once

#include <windows.h>

#include <map>
#include <string>

std::wstring LocalAppData();
bool IsDir(const std::wstring& path);
void RemoveTree(const std::wstring& dir);

bool WriteWholeFile(const std::wstring& path, const std::string& content);
// The file's bytes, or "" when it cannot be read.
std::string ReadWholeFile(const std::wstring& path);

// Relative path -> file content, or "<dir>" for a folder; "." for the folder itself.
using Tree = std::map<std::wstring, std::string>;
Tree Describe(const std::wstring& dir);

// A folder with nested folders and files of several names, marked with `tag`.
bool MakeFolder(const std::wstring& dir, const std::string& tag);

struct Paths {
    std::wstring dir;
    std::wstring bak;
};
Paths VirtualStorePaths();

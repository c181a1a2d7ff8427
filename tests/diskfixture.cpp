#include "diskfixture.h"

#include "folderfixture.h"
#include "handles.h"

#include <windows.h>

namespace diskfx {

namespace {

const std::wstring kMarker = L"cleanupvorn-fulldisk";  // written by fulldisk.sh after mounting
const std::wstring kFilling = L"filling";

}  // namespace

bool Mounted()
{
    ULARGE_INTEGER total{};
    return GetFileAttributesW((kDrive + L"\\" + kMarker).c_str()) != INVALID_FILE_ATTRIBUTES &&
           GetDiskFreeSpaceExW((kDrive + L"\\").c_str(), nullptr, &total, nullptr) && total.QuadPart <= 16ULL * kPage;
}

void Clear()
{
    for (const auto& [name, content] : Describe(kDrive)) {
        if (name == L"." || name == kMarker || name.find(L'\\') != std::wstring::npos) continue;
        const std::wstring path = kDrive + L"\\" + name;
        if (content == "<dir>")
            RemoveTree(path);
        else
            DeleteFileW(path.c_str());
    }
}

bool Fill()
{
    UniqueFile file(CreateFileW((kDrive + L"\\" + kFilling).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return false;
    const std::string page(kPage, 'f');
    for (int i = 0; i < 64; ++i) {
        DWORD written = 0;
        if (!WriteFile(file.get(), page.data(), kPage, &written, nullptr) || written < kPage) return true;
    }
    return false;
}

std::wstring Others()
{
    std::wstring names;
    for (const auto& [name, content] : Describe(kDrive))
        if (name != L"." && name != kMarker && name != kFilling) names += name + L"|";
    return names;
}

}  // namespace diskfx

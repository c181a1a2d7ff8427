// The shipped executables themselves: headers, imports and resources.
#include "app.h"
#include "testing.h"

#include "handles.h"

#include <algorithm>
#include <cwctype>
#include <set>
#include <string>
#include <vector>

namespace {

std::vector<BYTE> ReadAll(const std::wstring& path)
{
    std::vector<BYTE> bytes;
    UniqueFile file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!file) return bytes;
    bytes.resize(GetFileSize(file.get(), nullptr));
    DWORD got = 0;
    ReadFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &got, nullptr);
    bytes.resize(got);
    return bytes;
}

// A PE32 image read from its file, with bounds-checked access by RVA.
class PeFile {
public:
    explicit PeFile(std::vector<BYTE> bytes) : bytes_(std::move(bytes))
    {
        if (bytes_.size() < sizeof(IMAGE_DOS_HEADER)) return;
        const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(bytes_.data());
        if (dos->e_magic != IMAGE_DOS_SIGNATURE || dos->e_lfanew <= 0 ||
            bytes_.size() < static_cast<size_t>(dos->e_lfanew) + sizeof(IMAGE_NT_HEADERS32))
            return;
        nt_ = reinterpret_cast<const IMAGE_NT_HEADERS32*>(bytes_.data() + dos->e_lfanew);
        if (nt_->Signature != IMAGE_NT_SIGNATURE) nt_ = nullptr;
    }
    const IMAGE_NT_HEADERS32* nt() const { return nt_; }

    const BYTE* At(DWORD rva, size_t size) const
    {
        const auto* section = IMAGE_FIRST_SECTION(nt_);
        for (WORD i = 0; i < nt_->FileHeader.NumberOfSections; ++i, ++section) {
            if (rva >= section->VirtualAddress && rva < section->VirtualAddress + section->SizeOfRawData) {
                const size_t offset = section->PointerToRawData + (rva - section->VirtualAddress);
                return offset + size <= bytes_.size() ? bytes_.data() + offset : nullptr;
            }
        }
        return nullptr;
    }
    std::string StringAt(DWORD rva) const
    {
        std::string s;
        for (const BYTE* p = At(rva, 1); p && *p && s.size() < 256; p = At(++rva, 1)) s += static_cast<char>(*p);
        return s;
    }

    // DLL name (lower case) -> imported function names
    std::vector<std::pair<std::string, std::vector<std::string>>> Imports() const
    {
        std::vector<std::pair<std::string, std::vector<std::string>>> imports;
        const auto& dir = nt_->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
        for (DWORD rva = dir.VirtualAddress; dir.Size; rva += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
            const auto* desc =
                reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(At(rva, sizeof(IMAGE_IMPORT_DESCRIPTOR)));
            if (!desc || !desc->Name) break;
            std::string dll = StringAt(desc->Name);
            std::transform(dll.begin(), dll.end(), dll.begin(),
                           [](char c) { return static_cast<char>(std::tolower(c)); });
            std::vector<std::string> names;
            DWORD thunkRva = desc->OriginalFirstThunk ? desc->OriginalFirstThunk : desc->FirstThunk;
            for (const DWORD* thunk; (thunk = reinterpret_cast<const DWORD*>(At(thunkRva, 4))) && *thunk; thunkRva += 4)
                names.push_back(*thunk & IMAGE_ORDINAL_FLAG32 ? "#ordinal" : StringAt(*thunk + 2));
            imports.emplace_back(dll, names);
        }
        return imports;
    }

private:
    std::vector<BYTE> bytes_;
    const IMAGE_NT_HEADERS32* nt_ = nullptr;
};

struct Module {
    HMODULE h;
    explicit Module(const std::wstring& path)
        : h(LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE))
    {
    }
    ~Module()
    {
        if (h) FreeLibrary(h);
    }
};

std::string Resource(HMODULE module, const wchar_t* name, const wchar_t* type)
{
    HRSRC info = FindResourceW(module, name, type);
    HGLOBAL data = info ? LoadResource(module, info) : nullptr;
    const char* bytes = data ? static_cast<const char*>(LockResource(data)) : nullptr;
    return bytes ? std::string(bytes, SizeofResource(module, info)) : std::string();
}

// The two shipped files: the window program and the console one for prompts.
struct Shipped {
    std::wstring path;
    WORD subsystem;
    const wchar_t* originalFilename;
    const wchar_t* description;
};
std::vector<Shipped> ShippedFiles()
{
    return {{ProgramPath(), IMAGE_SUBSYSTEM_WINDOWS_GUI, L"CleanupVORN.exe", L"Cleanup VORN settings and files"},
            {ConsoleProgramPath(), IMAGE_SUBSYSTEM_WINDOWS_CUI, L"CleanupVORN.com",
             L"Cleanup VORN settings and files (command prompt)"}};
}

}  // namespace

TEST_SUITE_BEGIN("static");

TEST_CASE("32-bit executables with ASLR and DEP, no timestamp: the .exe a GUI program, the .com a console one")
{
    for (const Shipped& shipped : ShippedFiles()) {
        INFO(shipped.path);
        PeFile pe(ReadAll(shipped.path));
        REQUIRE(pe.nt());
        const auto& file = pe.nt()->FileHeader;
        const auto& opt = pe.nt()->OptionalHeader;
        CHECK_EQ(file.Machine, WORD{IMAGE_FILE_MACHINE_I386});
        CHECK_EQ(opt.Magic, WORD{IMAGE_NT_OPTIONAL_HDR32_MAGIC});
        CHECK_EQ(opt.Subsystem, shipped.subsystem);
        CHECK((opt.DllCharacteristics & IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE) != 0);
        CHECK((opt.DllCharacteristics & IMAGE_DLLCHARACTERISTICS_NX_COMPAT) != 0);
        // ASLR needs the relocations kept
        CHECK(!(file.Characteristics & IMAGE_FILE_RELOCS_STRIPPED));
        CHECK(opt.DataDirectory[IMAGE_DIRECTORY_ENTRY_BASERELOC].Size > 0);
        CHECK_EQ(file.TimeDateStamp, DWORD{0});
    }
}

// No exception runtime (unwinder, demangler: about 120 KB) is linked in; see
// src/nothrow.cpp. A cap for each file: its size now (the .exe about 163 KB
// with /allusers and /restore, the .com about 26 KB) and a margin of about a
// sixth for what is added, far below what that runtime adds to either.
TEST_CASE("each file within its own cap, with the static runtimes")
{
    for (const Shipped& shipped : ShippedFiles()) {
        const size_t cap = (shipped.subsystem == IMAGE_SUBSYSTEM_WINDOWS_CUI ? 32 : 192) * 1024;
        const size_t size = ReadAll(shipped.path).size();
        CHECK_MESSAGE(size > 0, "readable: " << shipped.path);
        CHECK_MESSAGE(size <= cap, "size <= " << cap / 1024 << " KB: " << shipped.path << ": " << size << " bytes");
    }
}

TEST_CASE("imports come only from Windows' own DLLs")
{
    const std::set<std::string> windows = {"kernel32.dll", "user32.dll", "gdi32.dll", "advapi32.dll",
                                           "shell32.dll",  "ntdll.dll",  "msvcrt.dll"};
    for (const Shipped& shipped : ShippedFiles()) {
        INFO(shipped.path);
        PeFile pe(ReadAll(shipped.path));
        REQUIRE(pe.nt());
        const auto imports = pe.Imports();
        CHECK(!imports.empty());
        for (const auto& import : imports) {
            const std::string& dll = import.first;  // not a structured binding: the analyzer loses it in the macro
            CHECK_MESSAGE(windows.count(dll) == 1, "a Windows DLL: " << dll);
        }
        CHECK_EQ(pe.nt()->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT].Size, DWORD{0});
    }

    PeFile pe(ReadAll(ProgramPath()));
    REQUIRE(pe.nt());
    const auto imports = pe.Imports();
    CHECK(imports.size() >= 5);
    bool folderLookupFromShell32 = false;
    for (const auto& [dll, names] : imports)
        if (dll == "shell32.dll")
            folderLookupFromShell32 = std::find(names.begin(), names.end(), "SHGetFolderPathW") != names.end();
    CHECK(folderLookupFromShell32);
}

TEST_CASE("manifests: asInvoker, Windows 7 to 11; the .exe with common controls 6 and per-monitor DPI")
{
    const std::vector<std::string> both = {
        "<requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"/>",
        "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",  // Windows 7
        "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",  // Windows 8
        "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",  // Windows 8.1
        "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",  // Windows 10 and 11
    };
    std::vector<std::string> window = both;
    window.insert(window.end(), {"name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\" "
                                 "processorArchitecture=\"*\" publicKeyToken=\"6595b64144ccf1df\" language=\"*\"",
                                 ">true/pm</dpiAware>", ">PerMonitorV2, PerMonitor</dpiAwareness>"});
    const std::pair<std::wstring, std::vector<std::string>> files[] = {{ProgramPath(), window},
                                                                       {ConsoleProgramPath(), both}};
    for (const auto& [path, required] : files) {
        INFO(path);
        Module module(path);
        REQUIRE(module.h);
        std::string manifest = Resource(module.h, MAKEINTRESOURCEW(1), RT_MANIFEST);
        // collapse white space, so that attribute order and layout do not matter to the search
        manifest.erase(std::unique(manifest.begin(), manifest.end(),
                                   [](char a, char b) { return std::isspace(a) && std::isspace(b); }),
                       manifest.end());
        std::replace_if(manifest.begin(), manifest.end(), [](char c) { return std::isspace(c); }, ' ');
        for (const std::string& text : required)
            CHECK_MESSAGE(manifest.find(text) != std::string::npos, "manifest has " << text);
        CHECK(manifest.find("requireAdministrator") == std::string::npos);
        CHECK(manifest.find("highestAvailable") == std::string::npos);
    }
}

TEST_CASE("MAINICON: one 32x32 image in 32-bit colour; a version resource in each file")
{
    Module module(ProgramPath());
    REQUIRE(module.h);
#pragma pack(push, 2)
    struct GroupEntry {
        BYTE width, height, colors, reserved;
        WORD planes, bitCount;
        DWORD bytes;
        WORD id;
    };
#pragma pack(pop)
    const std::string group = Resource(module.h, L"MAINICON", RT_GROUP_ICON);
    REQUIRE(group.size() == 6 + sizeof(GroupEntry));
    CHECK_EQ(*reinterpret_cast<const WORD*>(group.data() + 4), WORD{1});
    const auto* entry = reinterpret_cast<const GroupEntry*>(group.data() + 6);
    CHECK_EQ(int{entry->width}, 32);
    CHECK_EQ(int{entry->height}, 32);
    CHECK_EQ(int{entry->bitCount}, 32);
    const std::string image = Resource(module.h, MAKEINTRESOURCEW(entry->id), RT_ICON);
    REQUIRE(image.size() >= sizeof(BITMAPINFOHEADER));
    const auto* bmp = reinterpret_cast<const BITMAPINFOHEADER*>(image.data());
    CHECK_EQ(bmp->biWidth, long{32});
    CHECK_EQ(bmp->biHeight, long{64});  // colour and mask
    CHECK_EQ(int{bmp->biBitCount}, 32);

    for (const Shipped& shipped : ShippedFiles()) {
        const std::wstring& path = shipped.path;
        INFO(path);
        std::vector<BYTE> version(GetFileVersionInfoSizeW(path.c_str(), nullptr));
        REQUIRE((!version.empty() &&
                 GetFileVersionInfoW(path.c_str(), 0, static_cast<DWORD>(version.size()), version.data())));
        auto query = [&](const wchar_t* name) {
            wchar_t* value = nullptr;
            UINT len = 0;
            const std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
            return VerQueryValueW(version.data(), key.c_str(), reinterpret_cast<void**>(&value), &len) && value
                       ? std::wstring(value)
                       : std::wstring();
        };
        CHECK_EQ(query(L"ProductName"), std::wstring(L"CleanupVORN"));
        CHECK_EQ(query(L"FileDescription"), std::wstring(shipped.description));
        CHECK_EQ(query(L"OriginalFilename"), std::wstring(shipped.originalFilename));
        CHECK(!query(L"FileVersion").empty());
    }
}

TEST_SUITE_END();

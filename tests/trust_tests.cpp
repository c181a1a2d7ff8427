// Who may change a folder or the log of a run for every user: the rule over
// security descriptors written in SDDL, and the folders and log of the
// scratch prefix as Wine reports them.
#include "folderfixture.h"
#include "linkfixture.h"
#include "profilefixture.h"
#include "testing.h"

#include "trust.h"

#include <sddl.h>

#include <string>

namespace {

constexpr wchar_t kRun[] = L"S-1-5-21-7-8-9-1001";    // the account the run runs as
constexpr wchar_t kAlice[] = L"S-1-5-21-7-8-9-1002";  // an ordinary user
constexpr wchar_t kTi[] = L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
constexpr wchar_t kUsers[] = L"S-1-5-32-545";
constexpr wchar_t kAuthenticated[] = L"S-1-5-11";
constexpr wchar_t kEveryone[] = L"S-1-1-0";

// The inherited entries of a folder made under C:\ProgramData.
const std::wstring kProgramDataInherited =
    L"(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;OICIIOID;GA;;;CO)(A;OICIID;0x1200a9;;;BU)(A;CIID;0x116;;;BU)";

struct Sid {
    PSID sid = nullptr;
    explicit Sid(const wchar_t* text) { ConvertStringSidToSidW(text, &sid); }
    ~Sid() { LocalFree(sid); }
    Sid(const Sid&) = delete;
    Sid& operator=(const Sid&) = delete;
};

std::wstring Changer(const std::wstring& sddl, TrustedAs what, bool& parsed)
{
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    parsed = ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr);
    if (!parsed) return {};
    const Sid run(kRun);
    std::wstring changer = UntrustedChanger(descriptor, what, run.sid);
    LocalFree(descriptor);
    return changer;
}

std::wstring Folder(const wchar_t* name)
{
    return L"C:\\trust\\" + std::wstring(name);
}

}  // namespace

TEST_CASE("who may change it: owners and grants that count, from SDDL" * doctest::test_suite("trust"))
{
    const TrustedAs way = TrustedAs::kFolderOnTheWay, holding = TrustedAs::kHoldingFolder, log = TrustedAs::kLogFile,
                    program = TrustedAs::kProgramFolder;
    const std::wstring alice = kAlice, run = kRun, ti = kTi;
    struct Case {
        const char* what;
        std::wstring sddl;
        TrustedAs as;
        std::wstring expected;  // the SID named, "" when only trusted accounts can change it
    };
    const Case cases[] = {
        // Windows' own folders
        {"C:\\ProgramData",
         L"O:SYG:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICIIO;GA;;;CO)(A;OICI;0x1200a9;;;BU)(A;CI;0x116;;;BU)", way,
         L""},
        {"C:\\ProgramData holding",
         L"O:SYG:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICIIO;GA;;;CO)(A;OICI;0x1200a9;;;BU)(A;CI;0x116;;;BU)",
         holding, L""},
        {"C:\\Windows\\Temp", L"O:SYG:SYD:P(A;OICIIO;GA;;;CO)(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;CI;0x100026;;;BU)",
         holding, L""},
        {"C:\\Windows, TrustedInstaller's",
         L"O:" + ti + L"G:" + ti +
             L"D:PAI(A;OICIIO;GA;;;CO)(A;OICIIO;GA;;;SY)(A;;0x1301bf;;;SY)(A;OICIIO;GA;;;BA)"
             L"(A;;0x1301bf;;;BA)(A;OICIIO;GXGR;;;BU)(A;;0x1200a9;;;BU)(A;CIIO;GA;;;" +
             ti + L")(A;;FA;;;" + ti + L")(A;;0x1200a9;;;AC)(A;OICIIO;GXGR;;;AC)",
         way, L""},
        {"C:\\ root",
         L"O:SYG:SYD:PAI(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICIIO;GA;;;CO)(A;OICI;0x1200a9;;;BU)(A;CI;LC;;;AU)(A;OIIO;"
         L"SDGXGWGR;;;AU)",
         way, L""},
        {"made by an administrator under C:\\ProgramData", L"O:BAG:SYD:AI(A;ID;FA;;;BA)" + kProgramDataInherited,
         holding, L""},
        {"Wine's folder of its user",
         L"O:" + run + L"G:" + run + L"D:(A;OICI;FA;;;SY)(A;OICI;FA;;;" + run + L")(A;OICI;0x1200a9;;;WD)", holding,
         L""},
        // owners
        {"made by a user under C:\\ProgramData",
         L"O:" + alice + L"G:SYD:AI(A;ID;FA;;;" + alice + L")" + kProgramDataInherited, way, alice},
        {"owned by a user, no grant", L"O:" + alice + L"D:P(A;;FA;;;SY)", holding, alice},
        {"the owner before any grant", L"O:" + alice + L"D:P(A;;0x1301bf;;;BU)", holding, alice},
        {"TrustedInstaller's, granting it all", L"O:" + ti + L"D:P(A;OICI;FA;;;" + ti + L")(A;OICI;0x1200a9;;;BU)",
         holding, L""},
        // grants
        {"Users Modify", L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;BU)", holding, kUsers},
        {"Authenticated Users Modify", L"O:BAD:P(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;AU)", way, kAuthenticated},
        {"the first of two", L"O:BAD:P(A;;0x1301bf;;;BU)(A;;FA;;;AU)", holding, kUsers},
        {"Users delete-child, holding", L"O:BAD:P(A;;FA;;;BA)(A;;0x100040;;;BU)", holding, kUsers},
        {"Users delete-child, a parent", L"O:BAD:P(A;;FA;;;BA)(A;;0x100040;;;BU)", way, kUsers},
        {"a user may change the access list", L"O:BAD:P(A;;WD;;;" + alice + L")", way, alice},
        {"a user may take it", L"O:BAD:P(A;;WO;;;" + alice + L")", way, alice},
        {"a user may delete it", L"O:BAD:P(A;;SD;;;" + alice + L")", way, alice},
        {"Everyone GENERIC_ALL", L"O:BAD:P(A;;FA;;;SY)(A;;GA;;;WD)", holding, kEveryone},
        {"Everyone 0x1301ff (Wine, mode 777)", L"O:" + run + L"D:(A;OICI;FA;;;SY)(A;OICI;0x1301ff;;;WD)", holding,
         kEveryone},
        {"GENERIC_WRITE on a folder: add files, no delete", L"O:BAD:P(A;;FA;;;BA)(A;;GW;;;BU)", holding, L""},
        // the program's own folder: adding a file (a DLL beside it) counts too
        {"C:\\ProgramData as the program's folder",
         L"O:SYG:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICIIO;GA;;;CO)(A;OICI;0x1200a9;;;BU)(A;CI;0x116;;;BU)",
         program, kUsers},
        {"C:\\Windows\\Temp as the program's folder",
         L"O:SYG:SYD:P(A;OICIIO;GA;;;CO)(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;CI;0x100026;;;BU)", program, kUsers},
        {"GENERIC_WRITE on the program's folder", L"O:BAD:P(A;;FA;;;BA)(A;;GW;;;BU)", program, kUsers},
        {"Users may add a file, the program's folder", L"O:BAD:P(A;;FA;;;BA)(A;;0x2;;;BU)", program, kUsers},
        {"Users may add a file, holding", L"O:BAD:P(A;;FA;;;BA)(A;;0x2;;;BU)", holding, L""},
        {"Users may add a file, a parent", L"O:BAD:P(A;;FA;;;BA)(A;;0x2;;;BU)", way, L""},
        {"Everyone may add a file, the program's folder", L"O:BAD:P(A;;FA;;;BA)(A;;0x100002;;;WD)", program, kEveryone},
        {"Users may add a subfolder, the program's folder", L"O:BAD:P(A;;FA;;;BA)(A;;0x4;;;BU)", program, kUsers},
        {"Users may add a subfolder, holding", L"O:BAD:P(A;;FA;;;BA)(A;;0x4;;;BU)", holding, L""},
        {"FILE_GENERIC_WRITE on the program's folder", L"O:BAD:P(A;;FA;;;BA)(A;;FW;;;BU)", program, kUsers},
        {"FILE_GENERIC_WRITE, holding", L"O:BAD:P(A;;FA;;;BA)(A;;FW;;;BU)", holding, L""},
        {"adding files inherit-only, the program's folder", L"O:BAD:P(A;;FA;;;BA)(A;OICIIO;0x6;;;BU)", program, L""},
        {"adding files for the trusted accounts, the program's folder",
         L"O:BAD:P(A;;0x6;;;SY)(A;;0x6;;;BA)(A;;0x6;;;" + ti + L")(A;;0x6;;;" + run + L")", program, L""},
        {"a folder of C:\\Program Files, TrustedInstaller's",
         L"O:" + ti + L"G:" + ti + L"D:PAI(A;;FA;;;" + ti + L")(A;CIIO;GA;;;" + ti +
             L")(A;;0x1301bf;;;SY)(A;OICIIO;GA;;;SY)(A;;0x1301bf;;;BA)(A;OICIIO;GA;;;BA)(A;;0x1200a9;;;BU)"
             L"(A;OICIIO;GXGR;;;BU)(A;OICIIO;GA;;;CO)",
         program, L""},
        {"no DACL at all", L"O:BA", holding, kEveryone},
        {"an empty DACL: nobody", L"O:BAD:P", holding, L""},
        {"inherit-only GENERIC_ALL to Everyone", L"O:BAD:P(A;;FA;;;BA)(A;OICIIO;GA;;;WD)", holding, L""},
        {"a denial does not take a grant back", L"O:BAD:P(D;;SD;;;BU)(A;;0x1301bf;;;BU)", way, kUsers},
        {"the run's own account", L"O:" + run + L"D:P(A;OICI;FA;;;" + run + L")", holding, L""},
        // CREATOR OWNER and OWNER RIGHTS: the owner's, who is trusted here
        {"CREATOR OWNER on the object itself", L"O:BAD:P(A;;FA;;;CO)", holding, L""},
        {"OWNER RIGHTS", L"O:SYD:P(A;;FA;;;OW)", holding, L""},
        {"CREATOR OWNER with an untrusted owner", L"O:" + alice + L"D:P(A;;FA;;;CO)", holding, alice},
        // the log file
        {"log: Users may append", L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x100004;;;BU)", log, kUsers},
        {"log: the same on a folder adds subfolders only", L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x100004;;;BU)",
         holding, L""},
        {"log: Users GENERIC_WRITE", L"O:BAD:P(A;;FA;;;BA)(A;;GW;;;BU)", log, kUsers},
        {"log: Users write data", L"O:BAD:P(A;;FA;;;BA)(A;;0x100002;;;BU)", log, kUsers},
        {"log: Users read", L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;BU)", log, L""},
        {"log: delete-child means nothing on a file", L"O:BAD:P(A;;FA;;;BA)(A;;0x100040;;;BU)", log, L""},
        {"log: owned by a user", L"O:" + alice + L"D:P(A;;FA;;;SY)(A;;FA;;;BA)", log, alice},
        {"log: as this program makes it", L"O:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)", log, L""},
    };
    for (const Case& c : cases) {
        bool parsed = false;
        const std::wstring changer = Changer(c.sddl, c.as, parsed);
        CHECK_MESSAGE(parsed, c.what);
        CHECK_MESSAGE(changer == c.expected, c.what << ": " << th::Narrow(changer));
    }

    // A NULL DACL, made here: Wine reads "D:NO_ACCESS_CONTROL" as an empty list.
    SECURITY_DESCRIPTOR nullDacl{};
    const Sid administrators(L"S-1-5-32-544"), runAs(kRun);
    REQUIRE(InitializeSecurityDescriptor(&nullDacl, SECURITY_DESCRIPTOR_REVISION));
    REQUIRE(SetSecurityDescriptorOwner(&nullDacl, administrators.sid, FALSE));
    REQUIRE(SetSecurityDescriptorDacl(&nullDacl, TRUE, nullptr, FALSE));
    CHECK(UntrustedChanger(&nullDacl, TrustedAs::kFolderOnTheWay, runAs.sid) == kEveryone);
}

TEST_CASE("the folders and the log of a run for every user, as Wine reports them" * doctest::test_suite("trust"))
{
    const std::wstring root = L"C:\\trust";
    RemoveTree(root);
    REQUIRE(th::MakeDir(root));
    const std::wstring plain = Folder(L"plain"), open = Folder(L"open"), inOpen = Folder(L"open\\inner");
    for (const std::wstring& dir : {plain, open, inOpen}) REQUIRE(th::MakeDir(dir));
    REQUIRE(WriteWholeFile(plain + L"\\run.log", "x\n"));
    REQUIRE(WriteWholeFile(plain + L"\\open.log", "x\n"));
    REQUIRE(SetUnixMode(open, "777"));
    REQUIRE(SetUnixMode(plain + L"\\open.log", "666"));
    const Sid own(profx::OwnSid().c_str());
    REQUIRE(own.sid);

    const std::wstring tail = L": choose a folder that only administrators can change; nothing was touched";
    struct Case {
        std::wstring folder;
        std::wstring file;
        std::wstring expected;
    };
    const Case cases[] = {
        {plain, L"", L""},
        {plain + L"\\", L"", L""},
        {plain, L"run.log", L""},
        {plain, L"new.log", L""},
        {plain + L"\\new\\deeper", L"", L""},  // made by the run
        {open, L"", L"CleanupVORN: \"" + open + L"\" can be changed by Everyone" + tail},
        {inOpen, L"run.log", L"CleanupVORN: \"" + open + L"\" can be changed by Everyone" + tail},
        {open + L"\\missing", L"", L"CleanupVORN: \"" + open + L"\" can be changed by Everyone" + tail},
        {plain, L"open.log",
         L"CleanupVORN: the log file \"" + plain +
             L"\\open.log\" can be changed by Everyone: choose a log file that "
             L"only administrators can change; nothing was touched"},
        {L"C:\\", L"", L""},
        {L"C:\\windows\\temp", L"", L""},
    };
    for (const Case& c : cases) {
        const std::wstring problem = UntrustedPlaceProblem(c.folder, c.file, own.sid);
        CHECK_MESSAGE(problem == c.expected, th::Narrow(c.folder + L" " + c.file) << ": " << th::Narrow(problem));
    }
    // A trusted owner is not enough when the account is another: the prefix's folders are the Wine user's.
    const Sid other(kAlice);
    CHECK(UntrustedPlaceProblem(plain, L"", other.sid).find(L"can be changed by") != std::wstring::npos);

    // By its handle: the same rule.
    UniqueFile handle(CreateFileW(open.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                  nullptr));
    REQUIRE(handle);
    std::wstring changer = L"unset";
    CHECK_EQ(UntrustedChangerOf(handle.get(), TrustedAs::kHoldingFolder, own.sid, changer), DWORD{NO_ERROR});
    CHECK(changer == kEveryone);
    RemoveTree(root);
}

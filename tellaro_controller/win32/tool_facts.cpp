/*
 * Collects facts about a tool file, its folder and the host program from the file system, access
 * lists and Authenticode signatures. GatherToolFacts first resolves the tool and folder through
 * finalPath and gives up, with gathered still false, if either fails. Then it compares the
 * resolved paths, runs writableByOthers on both, and calls signature for host and tool. From there
 * on a failed read does not stop it: an unreadable access list counts as open to others,
 * unreadable attributes count as a link, and a failed signature step counts as unsigned.
 */
#include "tool_facts.h"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <cwctype>
#include <vector>

namespace tlr::win32 {

namespace {

// Rights that let a holder replace the file's content or its permissions.
constexpr ACCESS_MASK kChangingRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES |
                                        WRITE_DAC | WRITE_OWNER | DELETE | GENERIC_WRITE | GENERIC_ALL |
                                        FILE_DELETE_CHILD | FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY;

// SYSTEM, Administrators and TrustedInstaller, the only ones allowed to change an administrator's tool.
constexpr const wchar_t* kTrustedSids[] = {
    L"S-1-5-18",
    L"S-1-5-32-544",
    L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464",
};

// Compares binary SIDs, converting each known text on the way. A text that fails to convert is
// passed over, so the account then counts as not trusted.
bool trustedSid(PSID sid) {
    for (const wchar_t* text : kTrustedSids) {
        PSID known = nullptr;
        if (::ConvertStringSidToSidW(text, &known)) {
            const bool same = ::EqualSid(sid, known) != FALSE;
            ::LocalFree(known);
            if (same) {
                return true;
            }
        }
    }
    return false;
}

// True when the access list of `path` lets anyone but the trusted accounts change it, or cannot be read. A
// missing access list grants everything to everyone.
bool writableByOthers(const std::wstring& path) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                nullptr, &descriptor) != ERROR_SUCCESS) {
        return true;
    }
    // A null list makes this true at once, which also keeps the loop from reading through the null
    // pointer. A list with no entries is different: it grants nobody anything, so the answer stays
    // false.
    bool others = dacl == nullptr;
    for (DWORD index = 0; !others && index < dacl->AceCount; ++index) {
        void* entry = nullptr;
        if (!::GetAce(dacl, index, &entry)) {
            others = true;
            break;
        }
        const auto* header = static_cast<const ACE_HEADER*>(entry);
        // The type is tested before the cast below because other kinds of entry may be laid out
        // differently. An inherit-only entry applies to children, not to this object.
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0) {
            continue;
        }
        const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
        if ((allowed->Mask & kChangingRights) == 0) {
            continue;
        }
        PSID sid = const_cast<DWORD*>(&allowed->SidStart);
        if (!trustedSid(sid)) {
            others = true;
        }
    }
    ::LocalFree(descriptor);
    return others;
}

// GetFileAttributesW describes a link itself rather than its target, so this sees links that
// finalPath has already followed.
bool reparsePoint(const std::wstring& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

std::wstring lowered(std::wstring text) {
    for (wchar_t& c : text) {
        c = static_cast<wchar_t>(std::towlower(c));
    }
    return text;
}

// The path Windows finally opens for `path`, without its "\\?\" prefix; empty when it cannot be read.
std::wstring finalPath(const std::wstring& path) {
    // Access 0 is enough to ask for the path. FILE_FLAG_BACKUP_SEMANTICS is needed to open a
    // folder, and without FILE_FLAG_OPEN_REPARSE_POINT the open follows links to their target.
    HANDLE file = ::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return {};
    }
    std::vector<wchar_t> buffer(MAX_PATH + 1);
    DWORD length = ::GetFinalPathNameByHandleW(file, buffer.data(), DWORD(buffer.size()), FILE_NAME_NORMALIZED);
    // When the buffer is too small the call returns the size it needs, closing zero included. A
    // path of 300 characters returns 301 against a buffer of 261; the buffer grows to 302 and the
    // second call returns 300.
    if (length >= buffer.size()) {
        buffer.resize(length + 1);
        length = ::GetFinalPathNameByHandleW(file, buffer.data(), DWORD(buffer.size()), FILE_NAME_NORMALIZED);
    }
    ::CloseHandle(file);
    if (length == 0 || length >= buffer.size()) {
        return {};
    }
    std::wstring text(buffer.data(), length);
    const std::wstring prefix = L"\\\\?\\";
    if (text.rfind(prefix, 0) == 0) {
        text.erase(0, prefix.size());
    }
    return text;
}

// Whether the file carries a valid Authenticode signature, and its signer's subject name.
bool signature(const std::wstring& path, std::wstring& publisher) {
    // Cleared first, so that a failing return leaves no name from an earlier call.
    publisher.clear();
    WINTRUST_FILE_INFO fileInfo{};
    fileInfo.cbStruct = sizeof(fileInfo);
    fileInfo.pcwszFilePath = path.c_str();
    WINTRUST_DATA data{};
    data.cbStruct = sizeof(data);
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &fileInfo;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    const LONG status = ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    if (status != ERROR_SUCCESS) {
        return false;
    }

    HCERTSTORE store = nullptr;
    HCRYPTMSG message = nullptr;
    if (!::CryptQueryObject(CERT_QUERY_OBJECT_FILE, path.c_str(), CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED,
                            CERT_QUERY_FORMAT_FLAG_BINARY, 0, nullptr, nullptr, nullptr, &store, &message, nullptr)) {
        return false;
    }
    bool named = false;
    DWORD size = 0;
    if (::CryptMsgGetParam(message, CMSG_SIGNER_INFO_PARAM, 0, nullptr, &size) && size > 0) {
        std::vector<BYTE> buffer(size);
        if (::CryptMsgGetParam(message, CMSG_SIGNER_INFO_PARAM, 0, buffer.data(), &size)) {
            const auto* signer = reinterpret_cast<const CMSG_SIGNER_INFO*>(buffer.data());
            // The signing message names its certificate by issuer and serial number. Both fields
            // point into buffer, so buffer must outlive the search in the store.
            CERT_INFO wanted{};
            wanted.Issuer = signer->Issuer;
            wanted.SerialNumber = signer->SerialNumber;
            PCCERT_CONTEXT certificate = ::CertFindCertificateInStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                                                      CERT_FIND_SUBJECT_CERT, &wanted, nullptr);
            if (certificate != nullptr) {
                const DWORD length =
                    ::CertGetNameStringW(certificate, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, nullptr, 0);
                // The length counts the closing zero, so 1 means an empty name.
                if (length > 1) {
                    std::vector<wchar_t> name(length);
                    ::CertGetNameStringW(certificate, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name.data(), length);
                    publisher.assign(name.data());
                    named = !publisher.empty();
                }
                ::CertFreeCertificateContext(certificate);
            }
        }
    }
    ::CryptMsgClose(message);
    ::CertCloseStore(store, 0);
    return named;
}

} // namespace

ToolFileFacts GatherToolFacts(const std::wstring& toolPath, const std::wstring& folder, const std::wstring& hostPath) {
    ToolFileFacts facts;
    if (toolPath.empty() || folder.empty() || hostPath.empty()) {
        return facts;
    }
    const std::wstring resolvedFolder = finalPath(folder);
    const std::wstring resolvedTool = finalPath(toolPath);
    if (resolvedFolder.empty() || resolvedTool.empty()) {
        return facts;
    }
    std::wstring expected = lowered(resolvedFolder);
    if (!expected.empty() && expected.back() != L'\\') {
        expected += L'\\';
    }
    const std::wstring actual = lowered(resolvedTool);
    // With the folder C:\tools, expected is c:\tools\. The file c:\tools\tool.exe passes,
    // c:\tools-x\tool.exe fails the prefix test thanks to the added separator, and
    // c:\tools\sub\tool.exe fails because another separator follows the prefix.
    const bool inside = actual.rfind(expected, 0) == 0 && actual.find(L'\\', expected.size()) == std::wstring::npos;
    facts.linkLeavesPlace = reparsePoint(toolPath) || reparsePoint(folder) || !inside;
    facts.fileWritableByOthers = writableByOthers(toolPath);
    facts.folderWritableByOthers = writableByOthers(folder);
    facts.hostSigned = signature(hostPath, facts.hostPublisher);
    facts.toolSigned = signature(toolPath, facts.toolPublisher);
    facts.gathered = true;
    return facts;
}

} // namespace tlr::win32

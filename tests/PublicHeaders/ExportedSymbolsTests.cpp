// What the client's and the crash reporter's shared libraries show a host program, checked against their public
// headers: every symbol each exports belongs to a name its headers declare, and every symbol of such a name that it
// defines is exported. The headers are read from the installed copy, the symbols from the libraries' dynamic symbol
// tables.
#include <gtest/gtest.h>

#include <cxxabi.h>
#include <elf.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

// One shared library as a host sees it: its installed headers, the names it shows beyond theirs, and the internal
// build that exports every symbol of the same sources.
struct LibrarySurface {
    const char* headers;
    const char* library;
    const char* internalLibrary;
    // What no header declares: the runtime functions the library puts ahead of the C and C++ runtimes' own on
    // purpose, and what the client's library takes from the reporter's.
    std::set<std::string> undeclaredNames;
};

const LibrarySurface client{ROREDED_PUBLIC_HEADERS, ROREDED_LIBRARY, ROREDED_INTERNAL_LIBRARY, {"__cxa_throw"}};
// The client's internal build carries the reporter's internal build, and so every symbol of the reporter.
const LibrarySurface reporter{
    RDCRASHREPORTER_PUBLIC_HEADERS,
    RDCRASHREPORTER_LIBRARY,
    ROREDED_INTERNAL_LIBRARY,
    {"pthread_create", "rdcrash_async_dwarf_local_row_at", "rdcrash::async::dwarf_cfa_state"}};

struct Symbol {
    std::string name;
    // Weak or unique: an inline function's or variable's, or a template's, which every image using it may define.
    bool vague;
};

std::string fileContents(const std::filesystem::path& path)
{
    std::ifstream stream(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

// The symbols an ELF file defines in its dynamic symbol table for other images to bind to: global, weak and unique
// ones of default or protected visibility.
std::vector<Symbol> exportedSymbols(const std::filesystem::path& library)
{
    const std::string image = fileContents(library);
    std::vector<Symbol> names;
    if (image.size() < sizeof(Elf64_Ehdr) || std::memcmp(image.data(), ELFMAG, SELFMAG) != 0)
        return names;
    Elf64_Ehdr header;
    std::memcpy(&header, image.data(), sizeof header);
    auto section = [&](size_t index) {
        Elf64_Shdr found;
        std::memcpy(&found, image.data() + header.e_shoff + index * header.e_shentsize, sizeof found);
        return found;
    };
    for (size_t index = 0; index < header.e_shnum; ++index) {
        const Elf64_Shdr table = section(index);
        if (table.sh_type != SHT_DYNSYM)
            continue;
        const Elf64_Shdr strings = section(table.sh_link);
        for (size_t offset = table.sh_entsize; offset + table.sh_entsize <= table.sh_size;
             offset += table.sh_entsize) {
            Elf64_Sym symbol;
            std::memcpy(&symbol, image.data() + table.sh_offset + offset, sizeof symbol);
            const unsigned binding = ELF64_ST_BIND(symbol.st_info);
            const unsigned visibility = ELF64_ST_VISIBILITY(symbol.st_other);
            if (symbol.st_shndx != SHN_UNDEF && (binding == STB_GLOBAL || binding == STB_WEAK
                                                 || binding == STB_GNU_UNIQUE)
                && (visibility == STV_DEFAULT || visibility == STV_PROTECTED))
                names.push_back({image.data() + strings.sh_offset + symbol.st_name, binding != STB_GLOBAL});
        }
    }
    return names;
}

std::string demangled(const std::string& symbol)
{
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status),
                                                    &std::free);
    return status == 0 ? std::string(name.get()) : symbol;
}

bool isIdentifierCharacter(char character)
{
    return std::isalnum(static_cast<unsigned char>(character)) || character == '_';
}

// A header's tokens (identifiers, "::" and single characters) without comments, literals and preprocessor lines.
std::vector<std::string> tokens(const std::string& header)
{
    std::vector<std::string> found;
    bool lineStart = true;
    for (size_t index = 0; index < header.size(); ++index) {
        const char character = header[index];
        if (character == '\n') {
            lineStart = true;
            continue;
        }
        if (std::isspace(static_cast<unsigned char>(character)))
            continue;
        if (character == '#' && lineStart) {
            index = std::min(header.find('\n', index), header.size()) - 1;
        } else if (header.compare(index, 2, "//") == 0) {
            index = std::min(header.find('\n', index), header.size()) - 1;
        } else if (header.compare(index, 2, "/*") == 0) {
            index = std::min(header.find("*/", index + 2), header.size() - 2) + 1;
        } else if (character == '"' || character == '\'') {
            while (++index < header.size() && header[index] != character)
                index += header[index] == '\\';
        } else if (isIdentifierCharacter(character)) {
            size_t end = index;
            while (end < header.size() && isIdentifierCharacter(header[end]))
                ++end;
            found.push_back(header.substr(index, end - index));
            index = end - 1;
        } else if (header.compare(index, 2, "::") == 0) {
            found.emplace_back("::");
            ++index;
        } else {
            found.emplace_back(1, character);
        }
        lineStart = false;
    }
    return found;
}

bool isIdentifier(const std::string& token)
{
    return !token.empty() && (std::isalpha(static_cast<unsigned char>(token[0])) || token[0] == '_');
}

// Adds the name one declaration at namespace scope declares, qualified by its namespaces: a type where it is defined
// (a type only declared ahead is defined elsewhere, if at all), an alias, a function or a variable. Members defined
// outside their class add nothing: their class is a name already. Returns whether it defines a type.
bool addDeclaredName(const std::vector<std::string>& statement, const std::string& scope, bool opensBody,
                     std::set<std::string>& names)
{
    if (statement.empty())
        return false;
    if (statement[0] == "using") {
        if (statement.size() > 2 && statement[2] == "=")
            names.insert(scope + statement[1]);
        return false;
    }
    // A variable declared extern is a name; a linkage block or an explicit instantiation is not.
    if ((statement[0] == "extern" && (statement.size() < 2 || statement[1] == "template")) || statement[0] == "friend"
        || statement[0] == "static_assert")
        return false;
    int angles = 0;
    for (size_t index = 0; index < statement.size(); ++index) {
        const std::string& token = statement[index];
        if (token == "<" && index > 0 && (isIdentifier(statement[index - 1]) || statement[index - 1] == "template"))
            ++angles;
        else if (token == ">" && angles > 0)
            --angles;
        else if (angles == 0
                 && (token == "class" || token == "struct" || token == "union" || token == "enum")) {
            size_t name = index + 1;
            if (name < statement.size() && (statement[name] == "class" || statement[name] == "struct"))
                ++name;
            if (!opensBody || name >= statement.size())
                return false;
            names.insert(scope + statement[name]);
            return true;
        } else if (angles == 0 && (token == "(" || token == "=" || token == "{")) {
            if (index > 0 && isIdentifier(statement[index - 1]) && statement[index - 1] != "operator"
                && (index < 2 || statement[index - 2] != "::"))
                names.insert(scope + statement[index - 1]);
            return false;
        }
    }
    if (isIdentifier(statement.back()) && (statement.size() < 2 || statement[statement.size() - 2] != "::"))
        names.insert(scope + statement.back());
    return false;
}

// The names the header declares at namespace scope: "name" at global scope, "space::name" inside a namespace.
void addDeclaredNames(const std::string& header, std::set<std::string>& names)
{
    const std::vector<std::string> all = tokens(header);
    std::vector<std::string> namespaces;
    std::vector<std::string> statement;
    auto scope = [&namespaces] {
        std::string joined;
        for (const std::string& name : namespaces)
            joined += name + "::";
        return joined;
    };
    for (size_t index = 0; index < all.size(); ++index) {
        const std::string& token = all[index];
        if (token == ";") {
            addDeclaredName(statement, scope(), false, names);
            statement.clear();
        } else if (token == "}") {
            if (!namespaces.empty())
                namespaces.pop_back();
            statement.clear();
        } else if (token == "{" && !statement.empty() && statement[0] == "namespace") {
            namespaces.push_back(statement.back());
            statement.clear();
        } else if (token == "{") {
            const bool definesType = addDeclaredName(statement, scope(), true, names);
            // The body holds nothing at namespace scope; a type's, or a variable's initialiser, ends with ";".
            for (int depth = 1; depth > 0 && ++index < all.size();)
                depth += all[index] == "{" ? 1 : all[index] == "}" ? -1 : 0;
            const bool initialiser = std::find(statement.begin(), statement.end(), "=") != statement.end();
            while ((definesType || initialiser) && index + 1 < all.size() && all[index] != ";")
                ++index;
            statement.clear();
        } else {
            statement.push_back(token);
        }
    }
}

std::set<std::string> publicHeaderNames(const LibrarySurface& surface)
{
    std::set<std::string> names = surface.undeclaredNames;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(surface.headers))
        if (entry.is_regular_file())
            addDeclaredNames(fileContents(entry.path()), names);
    return names;
}

// The name a demangled symbol belongs to: the first component of its qualified name ("RoreDedSDK" for
// "RoreDedSDK::shared()", "vtable for RoreDedSDK" or "RoreDedMulticastCallback<int>::add(...)"), with the namespaces
// of the libraries' own in front ("roreded::Clock", "rdcrash::async::dwarf_cfa_state").
std::string owner(std::string name)
{
    static const std::regex specialPrefix(
        "^(vtable for |VTT for |construction vtable for |typeinfo for |typeinfo name for |guard variable for "
        "|non-virtual thunk to |virtual thunk to |covariant return thunk to |TLS init function for "
        "|TLS wrapper function for )+");
    name = std::regex_replace(name, specialPrefix, "");
    // The qualified name ends at its parameters; a function template's starts after its return type.
    size_t start = 0;
    size_t end = name.size();
    int depth = 0;
    for (size_t index = 0; index < name.size(); ++index) {
        const char character = name[index];
        if (depth == 0 && name.compare(index, 8, "operator") == 0) {
            end = index;
            break;
        }
        if (character == '<')
            ++depth;
        else if (character == '>')
            --depth;
        else if (character == '(' && depth == 0) {
            end = index;
            break;
        } else if (character == ' ' && depth == 0)
            start = index + 1;
    }
    std::vector<std::string> components(1);
    depth = 0;
    for (size_t index = start; index < end; ++index) {
        const char character = name[index];
        if (character == '<' || character == '[')
            ++depth;
        else if (character == '>' || character == ']')
            --depth;
        else if (depth == 0 && name.compare(index, 2, "::") == 0) {
            components.emplace_back();
            ++index;
        } else if (depth == 0)
            components.back() += character;
    }
    static const std::set<std::string> libraryNamespaces = {"roreded", "rdcrash", "rdcrash::async"};
    std::string qualified = components[0];
    for (size_t index = 1; index < components.size() && libraryNamespaces.count(qualified); ++index)
        qualified += "::" + components[index];
    return qualified;
}

// The library a host links is an optimised one, which the full build checks. Unoptimised, as the sanitizer tree
// builds it, the standard library's templates for public types are emitted out of line under names that begin with
// those types, and the version script's name patterns do not tell them apart.
#if defined(__SANITIZE_ADDRESS__)
#define SKIP_WITHOUT_OPTIMISATION() GTEST_SKIP() << "unoptimised, standard templates of public types are exported"
#else
#define SKIP_WITHOUT_OPTIMISATION()
#endif

void expectOnlyDeclaredNamesExported(const LibrarySurface& surface)
{
    const std::set<std::string> declared = publicHeaderNames(surface);
    const std::vector<Symbol> exported = exportedSymbols(surface.library);
    ASSERT_FALSE(exported.empty()) << surface.library;

    std::vector<std::string> undeclared;
    for (const Symbol& symbol : exported)
        if (!declared.count(owner(demangled(symbol.name))))
            undeclared.push_back(demangled(symbol.name));
    std::string listed;
    for (size_t index = 0; index < std::min<size_t>(undeclared.size(), 40); ++index)
        listed += "\n  " + undeclared[index];
    EXPECT_TRUE(undeclared.empty()) << surface.library << ": " << undeclared.size() << " of " << exported.size()
                                    << " exported symbols belong to no name of the public headers, such as:"
                                    << listed;
}

// The internal build exports every symbol: of those, the ones of a public name are the host's. The reporter's are
// taken where the reporter defines them, not where the client's code instantiates one of its templates.
void expectEveryDeclaredNameExported(const LibrarySurface& surface, bool vagueOnesToo)
{
    const std::set<std::string> declared = publicHeaderNames(surface);
    std::set<std::string> exportedSet;
    for (const Symbol& symbol : exportedSymbols(surface.library))
        exportedSet.insert(symbol.name);
    size_t publicSymbols = 0;
    for (const Symbol& symbol : exportedSymbols(surface.internalLibrary)) {
        if ((symbol.vague && !vagueOnesToo) || !declared.count(owner(demangled(symbol.name))))
            continue;
        ++publicSymbols;
        EXPECT_TRUE(exportedSet.count(symbol.name))
            << demangled(symbol.name) << " is declared publicly but not exported by " << surface.library;
    }
    EXPECT_GT(publicSymbols, 0u);
}

} // namespace

TEST(ExportedSymbols, TheLibrariesExportOnlyWhatTheirPublicHeadersDeclare)
{
    SKIP_WITHOUT_OPTIMISATION();
    const std::set<std::string> clientNames = publicHeaderNames(client);
    ASSERT_TRUE(clientNames.count("RoreDedSDK") && clientNames.count("roreded::MainLoop"))
        << "the headers were not read";
    ASSERT_TRUE(publicHeaderNames(reporter).count("RDCrashReporter")) << "the headers were not read";
    expectOnlyDeclaredNamesExported(client);
    expectOnlyDeclaredNamesExported(reporter);
}

TEST(ExportedSymbols, EverySymbolOfANamePublicHeadersDeclareIsExported)
{
    SKIP_WITHOUT_OPTIMISATION();
    expectEveryDeclaredNameExported(client, true);
    expectEveryDeclaredNameExported(reporter, false);
}

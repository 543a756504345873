// What the client's shared library shows a host program, checked against its public headers: every symbol it
// exports belongs to a name those headers declare, and every symbol of such a name that the client defines is
// exported. The headers are read from the installed copy, the symbols from the libraries' dynamic symbol tables.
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

// The runtime functions the library puts ahead of the C and C++ runtimes' own on purpose: no header declares them.
const std::set<std::string> runtimeHooks = {"pthread_create", "__cxa_throw"};

std::string fileContents(const std::filesystem::path& path)
{
    std::ifstream stream(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

// The names of the symbols an ELF file defines in its dynamic symbol table for other images to bind to: global,
// weak and unique ones of default or protected visibility.
std::vector<std::string> exportedSymbols(const std::filesystem::path& library)
{
    const std::string image = fileContents(library);
    std::vector<std::string> names;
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
                names.emplace_back(image.data() + strings.sh_offset + symbol.st_name);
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
    if (statement[0] == "extern" || statement[0] == "friend" || statement[0] == "static_assert")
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

std::set<std::string> publicHeaderNames()
{
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(ROREDED_PUBLIC_HEADERS))
        if (entry.is_regular_file())
            addDeclaredNames(fileContents(entry.path()), names);
    return names;
}

// The name a demangled symbol belongs to: the first component of its qualified name ("RoreDedSDK" for
// "RoreDedSDK::shared()", "vtable for RoreDedSDK" or "RoreDedMulticastCallback<int>::add(...)"), or the first two
// when that is a namespace of the client's ("roreded::Clock").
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
    if (components.size() > 1 && components[0] == "roreded")
        return components[0] + "::" + components[1];
    return components[0];
}

// The library a host links is an optimised one, which the full build checks. Unoptimised, as the sanitizer tree
// builds it, the standard library's templates for public types are emitted out of line under names that begin with
// those types, and the version script's name patterns do not tell them apart.
#if defined(__SANITIZE_ADDRESS__)
#define SKIP_WITHOUT_OPTIMISATION() GTEST_SKIP() << "unoptimised, standard templates of public types are exported"
#else
#define SKIP_WITHOUT_OPTIMISATION()
#endif

} // namespace

TEST(ExportedSymbols, TheLibraryExportsOnlyWhatItsPublicHeadersDeclare)
{
    SKIP_WITHOUT_OPTIMISATION();
    const std::set<std::string> declared = publicHeaderNames();
    ASSERT_TRUE(declared.count("RoreDedSDK") && declared.count("roreded::MainLoop")) << "the headers were not read";
    const std::vector<std::string> exported = exportedSymbols(ROREDED_LIBRARY);
    ASSERT_FALSE(exported.empty());

    std::vector<std::string> undeclared;
    for (const std::string& symbol : exported)
        if (!runtimeHooks.count(symbol) && !declared.count(owner(demangled(symbol))))
            undeclared.push_back(demangled(symbol));
    std::string listed;
    for (size_t index = 0; index < std::min<size_t>(undeclared.size(), 40); ++index)
        listed += "\n  " + undeclared[index];
    EXPECT_TRUE(undeclared.empty()) << undeclared.size() << " of " << exported.size()
                                    << " exported symbols belong to no name of the public headers, such as:"
                                    << listed;
}

// The internal build of the same sources exports every symbol: of those, the ones of a public name are the host's.
TEST(ExportedSymbols, EverySymbolOfANamePublicHeadersDeclareIsExported)
{
    SKIP_WITHOUT_OPTIMISATION();
    const std::set<std::string> declared = publicHeaderNames();
    const std::vector<std::string> exported = exportedSymbols(ROREDED_LIBRARY);
    const std::set<std::string> exportedSet(exported.begin(), exported.end());
    size_t publicSymbols = 0;
    for (const std::string& symbol : exportedSymbols(ROREDED_INTERNAL_LIBRARY)) {
        if (!declared.count(owner(demangled(symbol))))
            continue;
        ++publicSymbols;
        EXPECT_TRUE(exportedSet.count(symbol)) << demangled(symbol) << " is declared publicly but not exported";
    }
    EXPECT_GT(publicSymbols, 0u);
}

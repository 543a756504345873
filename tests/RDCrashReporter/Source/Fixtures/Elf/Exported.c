// Source of the ELF fixtures of other widths and byte orders: two exported functions.

int elf_fixture_first(int value) {
    return value + 1;
}

int elf_fixture_second(int value) {
    return elf_fixture_first(value) * 2;
}

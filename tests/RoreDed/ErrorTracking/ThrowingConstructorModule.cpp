// A module whose constructor calls back into the program that loads it, while the dynamic loader holds its lock.

extern "C" void moduleConstructorRuns();

__attribute__((constructor)) static void runInConstructor()
{
    moduleConstructorRuns();
}

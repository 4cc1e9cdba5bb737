// Linked against the test's throw-away library, which it looks for in "libs" beside itself.
extern "C" int tavelGoneValue();

int main()
{
    return tavelGoneValue() == 42 ? 0 : 1;
}

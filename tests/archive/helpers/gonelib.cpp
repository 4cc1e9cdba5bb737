// A library that the probe test deletes from under the program linked against it.
extern "C" int tavelGoneValue()
{
    return 42;
}

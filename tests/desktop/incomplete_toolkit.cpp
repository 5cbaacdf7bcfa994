// A stand-in for libgtk-3.so.0 that has the toolkit's first entry and none of
// the others, as an unrelated or much older library of that name would. Found
// first through LD_LIBRARY_PATH; a program that used the entries it found
// without checking for the rest would call through a null pointer here.
extern "C" __attribute__((visibility("default"))) int gtk_init_check(int*, char***) { return 1; }

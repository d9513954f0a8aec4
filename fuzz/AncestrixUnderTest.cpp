// The tool's source, with its entry point renamed so that a fuzz target can call it.
#define main AncestrixMain
#include "../Ancestrix.cpp"

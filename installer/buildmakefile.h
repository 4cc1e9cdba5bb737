#pragma once

// Whether the installer runs from a build tree: a "Makefile" beside the program, in the current
// directory or in the parent of either.
bool hasBuildMakefile();

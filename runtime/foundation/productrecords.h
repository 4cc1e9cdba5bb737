/*
 * Groups constant texts as static members of three structs, which are read through the struct name
 * without creating an object. Only the declarations are visible here, so changing a text
 * recompiles its one source file and not the readers. A new field needs a declaration here and a
 * definition there, or its first use fails to link. Both the pointers and the characters are
 * const, so readers share them across threads without locking.
 */
#pragma once

#include <QString>

// The compiled-in records that name the product, its sibling tools and this build. Readers that
// need Qt text convert a field as Latin-1.

struct ProductBranding
{
    static const char *const reportProductName;
    static const char *const samplerName;
    static const char *const profilerProductName;
    static const char *const debuggerProductName;
    static const char *const companyWebSite;
    static const char *const companyName;
    static const char *const supportTeamName;
    static const char *const salesEmail;
    static const char *const supportEmail;
    // Separate fields for three names, which may hold equal text; readers should not tell them
    // apart by value.
    static const char *const launchFeatureName1;
    static const char *const launchFeatureName2;
    static const char *const launchFeatureName3;
    static const char *const ownershipNotice;
    static const char *const bannerImageName;
    static const char *const iconName;
    static const char *const productName;
    static const char *const userGuideFile;
    static const char *const envPrefix;
    static const char *const sessionName;
    // The variable with a leading "$", for text that is expanded later; the next field is the bare
    // name, as an environment lookup needs it.
    static const char *const toolsPathReference;
    static const char *const toolsPathVariable;
    // Has no leading slash, so it needs a base directory in front; the system directory is
    // absolute.
    static const char *const userInstallDir;
    static const char *const systemInstallDir;
    static const char *const archiveName;
    static const char *const legacyConfigDirName;
    static const char *const debuggerConfigDirName;
    static const char *const guiProgramName;
};

// Program names here carry no directory, so whoever starts one has to find its location. Labels,
// file names and directory names are kept beside them.
struct ToolNames
{
    static const char *const outOfMemoryText;
    static const char *const debuggerVersionLabel;
    static const char *const configFileLabel;
    static const char *const userConfigFileName;
    static const char *const systemConfigFileName;
    static const char *const legacyVendorName;
    static const char *const productDirName;
    static const char *const legacyConfigDirName;
    static const char *const remoteDaemonProgram;
    static const char *const debuggerRemoteProgram;
    static const char *const utilityGuiProgram;
    static const char *const utilityProgram;
    static const char *const untarProgram;
    static const char *const hopwireProgram;
    static const char *const ctiProgram;
    static const char *const clientProgram;
    static const char *const mpirunProgram;
    static const char *const treeServerProgram;
    static const char *const backendProgram;
};

// Describes the build and not the running machine: the system fields are fixed at compile time and
// can differ from what osDescription reports.
struct BuildInfo
{
    static const char *const buildTimestamp;
    static const char *const buildDate;
    static const char *const buildOutputDir;
    static const char *const sourceDir;
    static const char *const osVersion;
    static const char *const osDistribution;
    static const char *const osName;
    static const char *const architecture;
    static const char *const buildHost;
    static const char *const baseVersion;
    static const char *const version;
    static const char *const patchSet;
    static const char *const changeId;
    // Joined from the change id and the patch set, which are also available singly above.
    static const char *const changeRevision;
    static const char *const commitId;
};

// First three octets and the dot of the loopback alias addresses.
extern const QString loopbackAliasPrefix;

/*
 * Defines the values of the three record structs and the alias prefix. The pointers refer to
 * string literals, so they stay valid for the whole run, need no freeing and can be read even
 * while other static objects are being initialised. Texts that share a part are joined from macros
 * by the preprocessor and compiler, not at run time. Values that depend on the build come from
 * buildvalues.h, the others are written out here.
 */
#include "productrecords.h"

#include "buildvalues.h"

// These have to be macros holding quoted literals: neighbouring literals merge into one, which a
// constant pointer could not do.
#define TAVEL_VERSION_TEXT "25.1.3"
#define TAVEL_PATCH_SET "2"
#define TAVEL_CHANGE_ID "I3f1c9a4e07b2d85c61e0a9f4b7d2c3e8a5f60b17"

const char *const ProductBranding::reportProductName = "Velmora Quillan";
const char *const ProductBranding::samplerName = "Velmora Tavel sampler";
const char *const ProductBranding::profilerProductName = "Velmora VYN";
const char *const ProductBranding::debuggerProductName = "Velmora ZOT";
const char *const ProductBranding::companyWebSite = "www.velmora.example";
const char *const ProductBranding::companyName = "Velmora";
const char *const ProductBranding::supportTeamName = "the Velmora Tavel support team";
const char *const ProductBranding::salesEmail = "sales@velmora.example";
const char *const ProductBranding::supportEmail = "support@velmora.example";
// The three launch names hold the same text but are separate fields, so a change to one does not
// reach the others.
const char *const ProductBranding::launchFeatureName1 = "Jetstart";
const char *const ProductBranding::launchFeatureName2 = "Jetstart";
const char *const ProductBranding::launchFeatureName3 = "Jetstart";
const char *const ProductBranding::ownershipNotice = "Copyright (c) Velmora. All rights reserved.";
const char *const ProductBranding::bannerImageName = "banner-tavel";
const char *const ProductBranding::iconName = "velmora-tavel";
const char *const ProductBranding::productName = "Velmora Tavel";
const char *const ProductBranding::userGuideFile = "userguide-tavel.pdf";
// The tools path variable below begins with this prefix but spells it out, so a new prefix has to
// be entered there as well.
const char *const ProductBranding::envPrefix = "TAVEL_";
const char *const ProductBranding::sessionName = "session";
// The "$" form is the one that expandPath replaces by the variable's value; the name must equal
// the plain one on the next line.
const char *const ProductBranding::toolsPathReference = "$TAVEL_TOOLS_PATH";
const char *const ProductBranding::toolsPathVariable = "TAVEL_TOOLS_PATH";
// A relative path, unlike the system directory below it. Both end in the version, here 25.1.3, so
// a new version moves both directories.
const char *const ProductBranding::userInstallDir = "velmora/tavel/" TAVEL_VERSION_TEXT;
const char *const ProductBranding::systemInstallDir = "/opt/velmora/tavel/" TAVEL_VERSION_TEXT;
const char *const ProductBranding::archiveName = "tavel.tgz";
const char *const ProductBranding::legacyConfigDirName = ".brennic";
const char *const ProductBranding::debuggerConfigDirName = ".zot";
const char *const ProductBranding::guiProgramName = "tavel.bin";

const char *const ToolNames::outOfMemoryText = "out_of_memory";
const char *const ToolNames::debuggerVersionLabel = "zot debugger version";
const char *const ToolNames::configFileLabel = "Config File";
const char *const ToolNames::userConfigFileName = "user.config";
const char *const ToolNames::systemConfigFileName = "system.config";
const char *const ToolNames::legacyVendorName = "brennic";
const char *const ToolNames::productDirName = "velmora-tavel";
// Repeats the value of the field with the same name in ProductBranding; keep the two equal.
const char *const ToolNames::legacyConfigDirName = ".brennic";
const char *const ToolNames::remoteDaemonProgram = "tavel-remoted.bin";
const char *const ToolNames::debuggerRemoteProgram = "zot-remoted";
const char *const ToolNames::utilityGuiProgram = "zot-util-gui";
const char *const ToolNames::utilityProgram = "zot-util";
const char *const ToolNames::untarProgram = "tavel-untar";
const char *const ToolNames::hopwireProgram = "hopwire";
const char *const ToolNames::ctiProgram = "tavel-cti";
const char *const ToolNames::clientProgram = "tavel-client";
const char *const ToolNames::mpirunProgram = "tavel-mpirun";
const char *const ToolNames::treeServerProgram = "tavel-treeserver";
const char *const ToolNames::backendProgram = "tavel-backend";

// Date and time with one blank between them; this merges only if both macros are string literals.
const char *const BuildInfo::buildTimestamp = TAVEL_BUILD_DATE " " TAVEL_BUILD_TIME;
const char *const BuildInfo::buildDate = TAVEL_BUILD_DATE;
const char *const BuildInfo::buildOutputDir = TAVEL_BUILD_OUTPUT_DIR;
const char *const BuildInfo::sourceDir = TAVEL_SOURCE_DIR;
const char *const BuildInfo::osVersion = TAVEL_OS_VERSION;
const char *const BuildInfo::osDistribution = TAVEL_OS_DISTRIBUTION;
const char *const BuildInfo::osName = "linux";
const char *const BuildInfo::architecture = TAVEL_ARCHITECTURE;
const char *const BuildInfo::buildHost = TAVEL_BUILD_HOST;
// Both version fields come from one macro and cannot drift apart.
const char *const BuildInfo::baseVersion = TAVEL_VERSION_TEXT;
const char *const BuildInfo::version = TAVEL_VERSION_TEXT;
const char *const BuildInfo::patchSet = TAVEL_PATCH_SET;
const char *const BuildInfo::changeId = TAVEL_CHANGE_ID;
// The change id, a dot and the patch set, so this one ends in ".2".
const char *const BuildInfo::changeRevision = TAVEL_CHANGE_ID "." TAVEL_PATCH_SET;
const char *const BuildInfo::commitId = TAVEL_COMMIT_ID;

// This is an object with a constructor, not a plain pointer, so static initialisers in other
// source files must not count on it being ready. The final dot lets a last octet be appended
// directly.
const QString loopbackAliasPrefix = QStringLiteral("127.42.42.");

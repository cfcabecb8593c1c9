/* The version of the ambrel programs: ambreld's banner and ambrelmon --version both show it. Header only, C-compatible.
 * Release builds pass AMBREL_BUILD_SUFFIX and AMBREL_COPYRIGHT (daemon/CMakeLists.txt holds their cache settings). */
#ifndef AMBREL_VERSION_H
#define AMBREL_VERSION_H

#define AMBREL_VERSION "v1.2"

#ifndef AMBREL_BUILD_SUFFIX
#define AMBREL_BUILD_SUFFIX "-local"
#endif
#ifndef AMBREL_COPYRIGHT
#define AMBREL_COPYRIGHT "Copyright 2026 the ambrel authors"
#endif

#endif

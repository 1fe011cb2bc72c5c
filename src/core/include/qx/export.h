#pragma once

// The plug-in is compiled with hidden visibility; everything the core defines for
// other modules (classes with out-of-line key functions, free functions, registries)
// must carry this so that its vtable, typeinfo and symbols stay shared across modules.
#define QX_API __attribute__((visibility("default")))

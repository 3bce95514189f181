// The device stand-ins as the embedded environment sets them up and upsets
// them, reached through one table.
//
// The table lives in libqv_workbench_devices.so, which links the three
// stand-ins. The workbench loads that library (and with it the stand-ins)
// only for the embedded environment, before it loads the plugin, so that
// the plugin's device libraries are those stand-ins. With the system bus it
// does not load it, and the plugin's dependencies resolve to whatever the
// loader finds for them.
#pragma once

extern "C" {

struct WorkbenchDevices {
    // Each returns false when the stand-in refused or failed; none throws.

    // A local storage at a directory, ready for recordings.
    bool (*add_storage)(const char *storage_id, const char *directory);
    // A network share mounted at a directory, with the storage id it maps to.
    bool (*add_share)(const char *share_id, const char *storage_id, const char *directory);
    bool (*set_available)(const char *storage_id, bool available);
    bool (*set_writable)(const char *storage_id, bool writable);
    bool (*set_release_requested)(const char *storage_id, bool requested);
    // Available, writable, no release requested, and emitted once.
    bool (*restore)(const char *storage_id);
    // The certificate store keeps its sets under directory.
    bool (*set_certificate_root)(const char *directory);
};

// The symbol the workbench looks up.
const WorkbenchDevices *qv_workbench_devices(void);
}

namespace qv::workbench {
inline constexpr char kDevicesSymbol[] = "qv_workbench_devices";
}

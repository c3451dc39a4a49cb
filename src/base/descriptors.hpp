#pragma once

namespace rururav {

// What to do with the descriptors from a number up.
enum class DescriptorsFrom { CloseOnExec, Close };

// Marks every descriptor from `first` up close-on-exec, or closes them, as close_range(2) does.
// Where the kernel lacks that call or its close-on-exec flag (Linux before 5.9 and 5.11: the
// kernels of older long-term releases), it goes descriptor by descriptor up to the process's
// limit. System calls only: safe between fork and exec. Returns 0 or an errno value.
int descriptors_from(int first, DescriptorsFrom what) noexcept;

// The descriptor-by-descriptor way, on its own (for the tests: this machine's kernel has the call).
int descriptors_from_one_by_one(int first, DescriptorsFrom what) noexcept;

}  // namespace rururav

// Keeps the kernel library non-empty before any kernel lands.
namespace orbx_kernels_anchor { int anchor = 0; }

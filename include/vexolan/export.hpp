#ifndef VEXOLAN_EXPORT_HPP
#define VEXOLAN_EXPORT_HPP

// Symbols are hidden by default; the public interface is exported explicitly.
#define VEXOLAN_API __attribute__((visibility("default")))

#endif

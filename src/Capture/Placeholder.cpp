// Intentionally empty until this folder has units of its own.
namespace larkspan_capture_placeholder {}

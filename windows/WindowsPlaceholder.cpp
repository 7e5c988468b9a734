// Until the main window lands this library has no other unit.
namespace { [[maybe_unused]] int windowsPlaceholder = 0; }

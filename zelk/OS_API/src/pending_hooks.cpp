// Weak do-nothing stand-ins for functions of subsystems that are not built
// yet. The owner's real definition replaces one at link time; the owner then
// removes its line here.

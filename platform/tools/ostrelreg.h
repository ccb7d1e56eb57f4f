// ostrelreg, the tool of the registry store:
//   ostrelreg set KEY NAME TYPE VALUE   (TYPE REG_DWORD, decimal or 0x; or REG_SZ)
//   ostrelreg query KEY [NAME]          a line per value: name, type, value (tabs between)
//   ostrelreg delete KEY [NAME]         the value, or the key with everything below it
// KEY is "HKLM\..." or "HKEY_LOCAL_MACHINE\...". Status 0 done, 1 missing
// key or value (or the store failed), 2 usage.
#pragma once

namespace ostrel {

int ostrelreg_main(int argc, char** argv);

}  // namespace ostrel

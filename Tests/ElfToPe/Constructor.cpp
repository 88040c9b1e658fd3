// An object with a global constructor: linking it with UefiImage.ld must fail.

static volatile int Seed = 3;
static int MakeValue() { return Seed + 4; }
static int Value = MakeValue();
extern "C" int ConstructorEntry() { return Value; }

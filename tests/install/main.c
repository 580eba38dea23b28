#include <tessark/tessark.h>
#include <stdio.h>
int main(void){ initTessarkLib(); printf("%s %s\n", getLibName(), getLibVersion()); return 0; }

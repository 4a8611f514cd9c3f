// Returns its argument plus one, which must stay below INT_MAX because signed overflow is
// undefined.
int  Unformatted( int a ){return a+1;}

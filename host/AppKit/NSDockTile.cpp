/*
 * Creates the application's tile at the first call and returns that same one afterwards.
 */
#include "host/AppKit/NSDockTile.h"

NSDockTile* NSDockTile::applicationDockTile()
{
    static NSDockTile* tile = new NSDockTile;
    return tile;
}

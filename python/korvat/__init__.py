from ._version import __version__
from ._korvat import *

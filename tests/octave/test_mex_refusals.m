function test_mex_refusals()
% Every bad call (the image or a name-value option) is refused with its
% identifier and a message naming what was given, before anything is
% printed and before specular_free.ppm is written; afterwards the same session still removes highlights correctly.
  addpath(orvanel_env('MEX_DIR'));
  [~, cleanup] = orvanel_scratch();
  img = orvanel_highlight_image(4, 5);

  % what, inputs, number of outputs, identifier, text the message must hold
  cases = {
    'no input',            {},                          1, 'Orvanel:nrhs',      'got 0'
    'two outputs',         {img},                       2, 'Orvanel:nlhs',      '2'
    'int32',               {int32(img)},                1, 'Orvanel:notDouble', 'int32'
    'int16',               {int16(img)},                1, 'Orvanel:notDouble', 'int16'
    'uint32',              {uint32(img)},               1, 'Orvanel:notDouble', 'uint32'
    'logical',             {img > 100},                 1, 'Orvanel:notDouble', 'logical'
    'char',                {repmat('a', [4 5 3])},      1, 'Orvanel:notDouble', 'char'
    'cell',                {{img}},                     1, 'Orvanel:notDouble', 'cell'
    'struct',              {struct('img', img)},        1, 'Orvanel:notDouble', 'struct'
    'function handle',     {@sin},                      1, 'Orvanel:notDouble', 'function'
    'complex',             {complex(img, 1)},           1, 'Orvanel:complex',   'complex'
    'complex, zero imag',  {complex(img)},              1, 'Orvanel:complex',   'complex'
    'sparse',              {sparse(img(:, :, 1))},      1, 'Orvanel:sparse',    'sparse'
    'matrix',              {img(:, :, 1)},              1, 'Orvanel:notRGB',    '4x5'
    'row vector',          {1:3},                       1, 'Orvanel:notRGB',    '1x3'
    'two planes',          {img(:, :, 1:2)},            1, 'Orvanel:notRGB',    '4x5x2'
    'four planes',         {cat(3, img, img(:, :, 1))}, 1, 'Orvanel:notRGB',    '4x5x4'
    'M-by-N-by-3-by-2',    {cat(4, img, img)},          1, 'Orvanel:notRGB',    '4x5x3x2'
    'no rows',             {zeros(0, 5, 3)},            1, 'Orvanel:empty',     '0x5x3'
    'no columns',          {zeros(4, 0, 3)},            1, 'Orvanel:empty',     '4x0x3'
    'nothing at all',      {zeros(0, 0, 3)},            1, 'Orvanel:empty',     '0x0x3'
    'empty matrix',        {[]},                        1, 'Orvanel:notRGB',    '0x0'
    'complex single',      {complex(single(img), 1)},   1, 'Orvanel:complex',   'complex'
    'uint8 matrix',        {uint8(img(:, :, 1))},       1, 'Orvanel:notRGB',    '4x5'
    % The name-value options: every refusal names the option or the input.
    'image twice',         {img, img},                  1, 'Orvanel:unknownOption', '4x5x3 double'
    'option name a number', {img, 3, 1},                1, 'Orvanel:unknownOption', 'the value 3'
    'option name empty',   {img, '', 1},                1, 'Orvanel:unknownOption', 'input 2'
    'unknown option',      {img, 'Thread', 2},          1, 'Orvanel:unknownOption', '''Thread'''
    'option name a cell',  {img, {'Trace'}, false},     1, 'Orvanel:unknownOption', 'cell'
    'missing value',       {img, 'Trace'},              1, 'Orvanel:missingValue', 'Trace'
    'missing 2nd value',   {img, 'Trace', 0, 'Messages'}, 1, 'Orvanel:missingValue', 'Messages'
    'threads negative',    {img, 'Threads', -1},        1, 'Orvanel:optionValue', 'the value -1'
    'threads fraction',    {img, 'Threads', 1.5},       1, 'Orvanel:optionValue', 'the value 1.5'
    'threads NaN',         {img, 'Threads', NaN},       1, 'Orvanel:optionValue', 'Threads'
    'threads too many',    {img, 'Threads', 2^31},      1, 'Orvanel:optionValue', '2147483648'
    'threads a vector',    {img, 'Threads', [1 2]},     1, 'Orvanel:optionValue', '1x2 double'
    'threads logical',     {img, 'Threads', true},      1, 'Orvanel:optionValue', 'Threads'
    'threads a string',    {img, 'Threads', '4'},       1, 'Orvanel:optionValue', 'char'
    'threads complex',     {img, 'Threads', 1i},        1, 'Orvanel:optionValue', 'complex'
    'trace 2',             {img, 'Trace', 2},           1, 'Orvanel:optionValue', 'the value 2'
    'trace a string',      {img, 'Trace', 'off'},       1, 'Orvanel:optionValue', '1x3 char'
    'trace empty',         {img, 'Trace', []},          1, 'Orvanel:optionValue', '0x0 double'
    'messages NaN',        {img, 'Messages', NaN},      1, 'Orvanel:optionValue', 'Messages'
    'file a number',       {img, 'SpecularFree', 0},    1, 'Orvanel:optionValue', 'SpecularFree'
    'file a column',       {img, 'SpecularFree', ['a'; 'b']}, 1, 'Orvanel:optionValue', '2x1 char'
    'file a cell',         {img, 'SpecularFree', {'a.ppm'}}, 1, 'Orvanel:optionValue', 'cell'
    'file name too long',  {img, 'SpecularFree', repmat('a', 1, 4096)}, 1, 'Orvanel:optionValue', '1x4096 char'
    'bad image, bad value', {single(img(:, :, 1)), 'Trace', 2}, 1, 'Orvanel:notRGB', '4x5'
    'range 2',             {img, 'Range', 2},           1, 'Orvanel:optionValue', 'the value 2'
    'range 0',             {img, 'Range', 0},           1, 'Orvanel:optionValue', 'Range'
    'range 254.5',         {img, 'Range', 254.5},       1, 'Orvanel:optionValue', 'the value 254.5'
    'range a string',      {img, 'Range', '1'},         1, 'Orvanel:optionValue', '1x1 char'
    'range logical',       {img, 'Range', true},        1, 'Orvanel:optionValue', 'Range'
    'range a vector',      {img, 'Range', [1 255]},     1, 'Orvanel:optionValue', '1x2 double'
    'range NaN',           {img, 'Range', NaN},         1, 'Orvanel:optionValue', 'Range'
    'range 1, uint8',      {uint8(img), 'Range', 1},    1, 'Orvanel:rangeOfInteger', '4x5x3 uint8'
    'range 1, uint16',     {uint16(img), 'range', 1},   1, 'Orvanel:rangeOfInteger', 'uint16'
    'range 1 late, uint8', {uint8(img), 'Trace', false, 'Range', 1}, 1, 'Orvanel:rangeOfInteger', '''Range'', 1'
    'output class uint8',  {img, 'OutputClass', 'uint8'}, 1, 'Orvanel:optionValue', '''uint8'''
    'output class empty',  {img, 'OutputClass', ''},    1, 'Orvanel:optionValue', 'got '''''
    'output class number', {img, 'OutputClass', 1},     1, 'Orvanel:optionValue', 'OutputClass'
    'output class cell',   {img, 'OutputClass', {'input'}}, 1, 'Orvanel:optionValue', 'cell'
    'output class long',   {img, 'OutputClass', repmat('a', 1, 100)}, 1, 'Orvanel:optionValue', '1x100 char'
    'output class control', {img, 'OutputClass', ['in' char(27) '[2J']}, 1, 'Orvanel:optionValue', '\x1B[2J'
  };
  failures = {};
  for i = 1:rows(cases)
    [what, inputs, nout, id, given] = cases{i, :};
    if exist('specular_free.ppm', 'file')
      delete('specular_free.ppm');
    end
    err = [];
    outputs = cell(1, nout);
    % The try sits inside evalc, so that the text printed before the
    % refusal is captured even though the call fails.
    printed = evalc('try, [outputs{:}] = Orvanel(inputs{:}); catch err, end');
    if isempty(err)
      failures{end + 1} = sprintf('%s: accepted', what);
      continue;
    end
    failures = orvanel_expect(failures, strcmp(err.identifier, id), '%s: identifier %s, expected %s (%s)', ...
                              what, err.identifier, id, err.message);
    failures = orvanel_expect(failures, ~isempty(strfind(err.message, given)) && ~isempty(strfind(err.message, 'xpected')), ...
                              '%s: message "%s" does not say what was expected and that %s was given', what, err.message, given);
    failures = orvanel_expect(failures, isempty(printed), '%s: printed "%s" before refusing', what, printed);
    failures = orvanel_expect(failures, ~exist('specular_free.ppm', 'file'), '%s: wrote specular_free.ppm', what);
  end

  % The session is intact: a valid call right after the refusals works
  % and returns the exact result (an image without interior pixels comes
  % back rounded to single), and so does the next highlight image.
  small = orvanel_highlight_image(2, 6) + 0.1;
  evalc('diffuse = Orvanel(small);');
  failures = orvanel_expect(failures, isequal(orvanel_bits(diffuse), orvanel_bits(double(single(small)))), ...
                            'after the refusals: wrong result for a 2x6 image');
  [expected, ~] = orvanel_library_result(img);
  evalc('diffuse = Orvanel(img);');
  failures = orvanel_expect(failures, isequal(orvanel_bits(diffuse), orvanel_bits(expected)), ...
                            'after the refusals: wrong result for a 4x5 highlight image');
  orvanel_report(failures);
end

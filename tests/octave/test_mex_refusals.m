function test_mex_refusals()
% Every bad call is refused with its identifier and a message naming what
% was given, before anything is printed and before specular_free.ppm is
% written; afterwards the same session still removes highlights correctly.
  addpath(orvanel_env('MEX_DIR'));
  [~, cleanup] = orvanel_scratch();
  img = orvanel_highlight_image(4, 5);

  % what, inputs, number of outputs, identifier, text the message must hold
  cases = {
    'no input',            {},                          1, 'Orvanel:nrhs',      'got 0'
    'two inputs',          {img, img},                  1, 'Orvanel:nrhs',      'got 2'
    'two outputs',         {img},                       2, 'Orvanel:nlhs',      '2'
    'single',              {single(img)},               1, 'Orvanel:notDouble', 'single'
    'uint8',               {uint8(img)},                1, 'Orvanel:notDouble', 'uint8'
    'int32',               {int32(img)},                1, 'Orvanel:notDouble', 'int32'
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
